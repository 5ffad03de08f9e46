// A job execution in a process of its own, for the crash tests: it restores
// the stored login, runs one job and, at the point named on its command line,
// says so on standard output and waits to be killed.
//
//   runtime_job_child JOB_ID KILL_AT chrome|default|manual [batch]
//
// KILL_AT: collecting | collector | staging | upload | some-uploads | complete
// | none. The Chrome collector stages one PDF through the real staging, from a
// download outside the work folder; the manual collector stages the file the
// user picked the same way, as the assisted collection does; the default
// collector saves two months, as the isolated profile does. "collecting"
// stops as the collector starts, with nothing obtained; "collector" once it
// holds its PDFs; "staging" inside the staging, with the temporary copy cut
// in half as a kill in the middle of the write leaves it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "collectors/staging.h"
#include "common/crypto.h"
#include "common/files.h"
#include "runtime/session.h"

using namespace arvendo;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void announce_and_wait(const std::string& point) {
  std::cout << "AT " << point << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string pdf(const std::string& tag) {
  // Large enough that half of it is a plausible torn write.
  return "%PDF-1.4\n% " + tag + "\n" + std::string(64 * 1024, 'x') + "\n%%EOF\n";
}

// The isolated-profile collector saves each bill under its reference month.
fs::path save_bill(const fs::path& folder, const std::string& reference) {
  fs::path path = folder / (reference + ".pdf");
  write_text_file(path, pdf(reference));
  return path;
}

// What Chrome downloaded (or the file the user picked), staged into the work
// folder as the extension's (or the assisted) collection does.
fs::path stage_download(const fs::path& folder, const std::string& kill_at,
                        std::string_view method = METHOD_AUTOMATED_BROWSER) {
  fs::path downloads = folder.parent_path().parent_path() / "downloads";
  fs::create_directories(downloads);
  fs::path source = downloads / (folder.filename().string() + ".pdf");
  write_text_file(source, pdf(std::string(method) + " " + folder.filename().string()));
  StagingHooks hooks;
  if (kill_at == "staging") {
    hooks.before_publish = [&](const fs::path& temporary) {
      fs::resize_file(temporary, fs::file_size(temporary) / 2);
      announce_and_wait(kill_at);
    };
  }
  return stage_selected_pdf(source, folder, method, hooks);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string job_id = argv[1];
  std::string kill_at = argv[2];
  bool use_chrome = argc > 3 && std::strcmp(argv[3], "chrome") == 0;
  bool use_manual = argc > 3 && std::strcmp(argv[3], "manual") == 0;
  bool batch = argc > 4 && std::strcmp(argv[4], "batch") == 0;
  int sends = 0;
  LocalRuntime runtime("VORELIA", [&](const std::string& text) {
    if (text == "Enviando PDF para validacao na matriz.") {
      ++sends;
      if (kill_at == "upload" && sends == 1) announce_and_wait(kill_at);
      if (kill_at == "some-uploads" && sends == 2) announce_and_wait(kill_at);
    }
    if (text == "Confirmando arquivamento ou resultado na matriz." && kill_at == "complete")
      announce_and_wait(kill_at);
  });
  // Collected PDFs count per process: the parent asserts nothing was collected
  // again after a kill.
  ChromeCollector chrome = [&](const Lease&, const fs::path& folder, auto&&...) -> ChromeOutput {
    std::cout << "COLLECTING" << std::endl;
    if (kill_at == "collecting") announce_and_wait(kill_at);
    fs::path staged = stage_download(folder, kill_at);
    if (kill_at == "collector") announce_and_wait(kill_at);
    return ChromeCollectionResult{{staged}, "downloaded", true, ""};
  };
  ManualCollector manual = [&](const Lease&, const fs::path& folder, const CheckCallback& check) {
    std::cout << "COLLECTING" << std::endl;
    if (kill_at == "collecting") announce_and_wait(kill_at);
    check();
    fs::path staged = stage_download(folder, kill_at, METHOD_USER_SELECTED_PDF);
    if (kill_at == "collector") announce_and_wait(kill_at);
    return Paths{staged};
  };
  runtime.options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    std::cout << "COLLECTING" << std::endl;
    if (kill_at == "collecting") announce_and_wait(kill_at);
    Paths files{save_bill(folder, "2024-05"), save_bill(folder, "2024-04")};
    if (kill_at == "collector") announce_and_wait(kill_at);
    return files;
  };
  try {
    Json result = use_chrome   ? runtime.run_one(job_id, {}, chrome, batch)
                  : use_manual ? runtime.run_one(job_id, manual)
                               : runtime.run_one(job_id);
    std::cout << "RESULT " << dump_json(result, JSON_COMPACT) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
}
