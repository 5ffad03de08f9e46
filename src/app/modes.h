#pragma once
// What each mode does once the launcher has chosen it. The launcher owns the
// dispatch order, the report files and the exit statuses; these functions own
// the work. A mode whose subsystem this build lacks raises ModeUnavailable.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/launcher.h"
#include "common/json.h"
#include "protocol/collector.h"

namespace arvendo::app {

class ModeUnavailable : public std::runtime_error {
 public:
  explicit ModeUnavailable(const std::string& mode)
      : std::runtime_error("O modo " + mode + " nao esta disponivel nesta versao do Arvendo.") {}
};

// --login / --run-once / --update. Builds the runtime session first (a
// failure there escapes: no run record), starts the run record and hands it
// to `record_started` (when given) before any guarded step, so that a report
// folder that cannot take the record ends the run before anything is claimed
// or sent; then returns the finished run record.
Json run_job_mode(const LaunchOptions& options, const std::function<void(const Json&)>& record_started = {});

// The failure of a guarded step as the run record's or report's texts.
void record_failure(Json& record, const std::exception& failure);

// The isolated-profile collector of this build (empty when it has none).
DefaultCollector default_collector();

// --diagnostic / --browser-check: the diagnostic report for an existing,
// freshly created report folder.
Json build_diagnostic_report(const LaunchOptions& options, const std::filesystem::path& report_dir);

// --ui-check: exit status of the UI check writing `report_file`.
int run_ui_check(const std::filesystem::path& report_file);

// --supervisor-check: the probe report.
Json supervisor_probe();

// The interactive window, until it closes.
void run_window(const std::optional<std::string>& schedule_tenant);
// Told when another window holds the application lock.
void show_already_open_box();
// A box titled "Atualizacao" with `text` (also on standard error).
void show_update_box(const std::string& text);

// A start recognised as the batch worker process.
int run_batch_worker(int argc, char** argv);

}  // namespace arvendo::app
