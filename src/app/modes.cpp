// Modes whose subsystems are wired in as they land. Until then a mode says
// plainly that this build lacks it and ends with status 1.
#include "app/modes.h"

#include <iostream>
#include <new>
#include <system_error>

#include "arvendo/build_config.h"
#include "batch/supervisor.h"
#include "batch/worker.h"
#include "common/errors.h"
#include "platform/paths.h"
#include "diagnostics/diagnostics.h"
#include "runtime/session.h"
#include "updates/install.h"
#include "updates/update_check.h"

namespace arvendo::app {

constexpr const char* FILE_FAILURE =
    "Nao foi possivel gravar ou ler um arquivo do Arvendo neste computador (disco cheio, pasta no lugar de um "
    "arquivo ou arquivo no lugar de uma pasta, ou sem permissao). Nada foi apagado.";
constexpr const char* MEMORY_FAILURE = "Memoria insuficiente neste computador. Nada foi apagado.";
constexpr const char* UNEXPECTED_FAILURE = "Falha inesperada do Arvendo. Nada foi apagado; tente novamente.";

void record_failure(Json& record, const std::exception& failure) {
  record["ok"] = false;
  record.erase("error");
  // Anything outside the two families gets a text of ours: a class name or a
  // library's wording says nothing to the person who reads the record.
  if (dynamic_cast<const ArvendoError*>(&failure) != nullptr)
    record["error"] = failure.what();
  else if (dynamic_cast<const std::system_error*>(&failure) != nullptr ||
           dynamic_cast<const std::ios_base::failure*>(&failure) != nullptr)
    record["error"] = FILE_FAILURE;
  else if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr)
    record["error"] = MEMORY_FAILURE;
  else
    record["error"] = UNEXPECTED_FAILURE;
}

namespace {

// Progress of a command-line mode goes to standard error, one line per text.
void print_status(const std::string& text) { std::cerr << "Arvendo: " << text << std::endl; }

}  // namespace

Json run_job_mode(const LaunchOptions& options, const std::function<void(const Json&)>& record_started) {
  RuntimeOptions runtime_options;
  runtime_options.default_collector = default_collector();
  LocalRuntime runtime(options.tenant, print_status, runtime_options);  // a failure here leaves no run record
  Json record{{"version", build::VERSION}, {"ok", false}};
  if (record_started) record_started(record);  // not guarded: its failure ends the run here
  try {
    VerifiedRelease release = check_update(data_root());
    if (options.update) {
      record["ok"] = release.update_available ? install_update(data_root(), release, print_status) : true;
    } else if (release.update_required) {
      throw RuntimeFailure("Atualizacao obrigatoria antes da coleta.");
    } else if (options.login) {
      record["ok"] = runtime.login();
    } else {
      Json result = runtime.run_one(options.job_id);
      for (auto it = result.begin(); it != result.end(); ++it) record[it.key()] = it.value();
      record["ok"] = result.contains("accepted") && result["accepted"] == true;
    }
  } catch (const std::exception& failure) {
    record_failure(record, failure);
    // The record names only the class of a failure outside the two families;
    // its whole text (a file-system failure names the file) goes here.
    if (dynamic_cast<const ArvendoError*>(&failure) == nullptr)
      print_status(error_class_name(failure) + ": " + failure.what());
  }
  return record;
}

Json build_diagnostic_report(const LaunchOptions& options, const std::filesystem::path& report_dir) {
  return diagnostic_report(options.browser_check, report_dir);
}

Json supervisor_probe() { return batch::supervisor_probe(); }

int run_batch_worker(int, char**) { return batch::worker_main(); }

}  // namespace arvendo::app
