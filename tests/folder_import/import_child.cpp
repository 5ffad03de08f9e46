// A folder import in a process of its own, for the kill tests: it restores
// the stored login, carries on the journals of jobs no longer pending, scans,
// plans and imports FOLDER and, at the point named on its command line, says
// so on standard output and waits to be killed.
//
//   folder_import_child FOLDER KILL_AT
//
// KILL_AT: send:N (the N-th "sending the PDF" of the import, before the
// upload goes out) | confirm:N (the N-th completion, after the upload) | none.
// Prints "ITEM <file name>\t<state>" after each item and "DONE" at the end.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/text.h"
#include "folder_import/folder_import.h"
#include "runtime/session.h"

using namespace arvendo;

namespace {

[[noreturn]] void announce_and_wait(const std::string& point) {
  std::cout << "AT " << point << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string kill_at = argv[2];
  int sends = 0, confirms = 0;
  LocalRuntime runtime("VORELIA", [&](const std::string& text) {
    if (text == "Enviando PDF para validacao na matriz." && kill_at == "send:" + std::to_string(++sends))
      announce_and_wait(kill_at);
    if (text == "Confirmando arquivamento ou resultado na matriz." &&
        kill_at == "confirm:" + std::to_string(++confirms))
      announce_and_wait(kill_at);
  });
  try {
    const Json pending = runtime.client->pending()["items"];
    carry_on_sent_journals(runtime, pending);
    ImportItems plan = plan_import(scan_folder(path_from_utf8(argv[1]), confirmed_hashes(runtime.root)), pending, "");
    import_plan(runtime, plan, [](const ImportItem& item) {
      std::cout << "ITEM " << utf8_from_path(item.path.filename()) << "\t" << item.state << std::endl;
    });
    std::cout << "DONE" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
}
