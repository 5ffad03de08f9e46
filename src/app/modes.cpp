// Modes whose subsystems are wired in as they land. Until then a mode says
// plainly that this build lacks it and ends with status 1.
#include "app/modes.h"

#include <iostream>

#include "common/errors.h"

namespace arvendo::app {

void record_failure(Json& record, const std::exception& failure) {
  record["ok"] = false;
  if (dynamic_cast<const ArvendoError*>(&failure) != nullptr)
    record["error"] = failure.what();
  else
    record["error"] = error_class_name(failure);
}

Json run_job_mode(const LaunchOptions& options) {
  throw ModeUnavailable(options.update ? "--update" : (options.login ? "--login" : "--run-once"));
}

Json build_diagnostic_report(const LaunchOptions& options, const std::filesystem::path&) {
  throw ModeUnavailable(options.browser_check ? "--browser-check" : "--diagnostic");
}

int run_ui_check(const std::filesystem::path&) { throw ModeUnavailable("--ui-check"); }

Json supervisor_probe() { throw ModeUnavailable("--supervisor-check"); }

void run_window(const std::optional<std::string>&) { throw ModeUnavailable("janela"); }

void show_already_open_box() { std::cerr << "Arvendo: O aplicativo ja esta aberto. Use a janela existente." << std::endl; }

int run_batch_worker(int, char**) {
  std::cerr << "Arvendo: " << ModeUnavailable("de lote").what() << std::endl;
  return EXIT_FAILED;
}

}  // namespace arvendo::app
