// A job execution in a process of its own, for the crash tests: it restores
// the stored login, runs one job and, at the point named on its command line,
// says so on standard output and waits to be killed.
//
//   runtime_job_child JOB_ID KILL_AT chrome|default [batch]
//
// KILL_AT: collector | upload | some-uploads | complete | none. The Chrome
// collector stages one PDF; the default collector writes two.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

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

fs::path stage(const fs::path& folder, const std::string& tag) {
  std::string bytes = "%PDF-1.4\n% " + tag + "\n%%EOF\n";
  fs::path path = folder / ("chrome-" + sha256_hex(bytes) + ".pdf");
  write_text_file(path, bytes);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string job_id = argv[1];
  std::string kill_at = argv[2];
  bool use_chrome = argc > 3 && std::strcmp(argv[3], "chrome") == 0;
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
    if (kill_at == "collector") {
      stage(folder, "chrome");
      announce_and_wait(kill_at);
    }
    return ChromeCollectionResult{{stage(folder, "chrome")}, "downloaded", true, ""};
  };
  runtime.options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    std::cout << "COLLECTING" << std::endl;
    Paths files{stage(folder, "first"), stage(folder, "second")};
    if (kill_at == "collector") announce_and_wait(kill_at);
    return files;
  };
  try {
    Json result = use_chrome ? runtime.run_one(job_id, {}, chrome, batch) : runtime.run_one(job_id);
    std::cout << "RESULT " << dump_json(result, JSON_COMPACT) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
}
