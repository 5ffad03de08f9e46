#include "app/launcher.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <iostream>
#include <thread>

#include "app/modes.h"
#include "arvendo/build_config.h"
#include "batch/supervisor.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocol/wire.h"
#include "updates/install.h"

namespace fs = std::filesystem;

namespace arvendo::app {
namespace {

constexpr const char* USAGE =
    "usage: Arvendo [-h] [--version] [--diagnostic] [--browser-check] [--ui-check] [--login] [--update] "
    "[--run-once] [--scheduled] [--supervisor-check] [--tenant {VORELIA,QSD,ARVENDO3}] [--job-id JOB_ID] "
    "[--report-dir REPORT_DIR]";

constexpr std::string_view FLAG_OPTIONS[] = {"--help",  "--version", "--diagnostic", "--browser-check",
                                             "--ui-check", "--login", "--update", "--run-once",
                                             "--scheduled", "--supervisor-check"};

constexpr const char* REPORT_FOLDER_UNUSABLE =
    "O registro da execucao nao pode ser gravado: a pasta do relatorio nao aceita arquivos (um arquivo no lugar da "
    "pasta, disco cheio ou sem permissao). Nenhuma tarefa foi iniciada. Pasta:";
constexpr const char* REPORT_FOLDER_UNUSABLE_AT_END =
    "O registro da execucao nao pode ser gravado ao final: a pasta do relatorio nao aceita arquivos (um arquivo no "
    "lugar da pasta, disco cheio ou sem permissao). Pasta:";

// The report folder refused the run record, which is written before anything
// starts: said on standard error, the only place left.
class ReportFolderUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int usage_error(const std::string& message) {
  std::cerr << USAGE << "\nArvendo: error: " << message << std::endl;
  return EXIT_USAGE;
}

// A windowed program may have no standard output; writing is then skipped.
void print_line(const std::string& text) {
  if (std::fputs((text + "\n").c_str(), stdout) >= 0) std::fflush(stdout);
}

// Report folders of the diagnostic modes must be new: a folder that exists is
// a failure of the mode, and nothing is written into it.
void create_new_report_folder(const fs::path& folder) {
  if (fs::exists(fs::symlink_status(folder)))
    throw std::runtime_error("A pasta de relatorio ja existe: " + utf8_from_path(folder));
  fs::create_directories(folder);
}

int supervisor_check_mode(const LaunchOptions& options) {
  // The folder first: an existing one stops the mode before any child starts.
  create_new_report_folder(*options.report_dir);
  Json report = supervisor_probe();
  write_json_file(*options.report_dir / "supervisor.json", report, JSON_LINE);
  return EXIT_OK;
}

int job_mode(const LaunchOptions& options) {
  auto write_record = [&options](const Json& record, const char* unusable) {
    try {
      fs::create_directories(*options.report_dir);
      write_json_file(*options.report_dir / "run.private.json", record, JSON_LINE_UTF8);
    } catch (const std::system_error&) {
      // Nowhere to say it but here; a library's text would not say which folder.
      throw ReportFolderUnusable(std::string(unusable) + " " + utf8_from_path(*options.report_dir));
    }
  };
  // The record is written once as soon as it starts (ok false), which proves
  // the report folder before a job is claimed or anything sent: a run that
  // did its work must never end without its record.
  std::function<void(const Json&)> started;
  if (options.report_dir) started = [&](const Json& record) { write_record(record, REPORT_FOLDER_UNUSABLE); };
  Json record = run_job_mode(options, started);
  if (options.report_dir) write_record(record, REPORT_FOLDER_UNUSABLE_AT_END);
  return record.value("ok", false) == true ? EXIT_OK : EXIT_FAILED;
}

int interactive_mode(const LaunchOptions& options) {
  fs::path lock_path = data_root() / "application.lock";
  std::optional<FileLock> lock;
  for (int attempt = 1; attempt <= APPLICATION_LOCK_ATTEMPTS; ++attempt) {
    try {
      lock.emplace(local_lock(lock_path));
      break;
    } catch (const ProtocolError&) {
      if (options.scheduled) return EXIT_OK;  // a scheduled start never waits for an open window
      if (attempt < APPLICATION_LOCK_ATTEMPTS)
        std::this_thread::sleep_for(std::chrono::duration<double>(APPLICATION_LOCK_PAUSE));
    }
  }
  if (!lock) {
    show_already_open_box();
    return EXIT_OK;
  }
  // The lock is released on every way out, a failing window included.
  run_window(options.scheduled ? std::optional<std::string>(options.tenant) : std::nullopt);
  if (auto pid = take_hand_over()) {
    // The window closed for the new version it started: the lock goes to it.
    // A new version that never takes it leaves the user with no window, so
    // this one watches and, when it does not come, opens again.
    lock.reset();
    if (new_version_took_over(lock_path, *pid)) return EXIT_OK;
    try {
      lock.emplace(local_lock(lock_path));
    } catch (const ProtocolError&) {
      return EXIT_OK;  // it took the lock at the very last moment after all
    }
    show_update_box(NEW_VERSION_DID_NOT_START);
    run_window(std::nullopt);
  }
  return EXIT_OK;
}

int diagnostic_mode(const LaunchOptions& options) {
  const fs::path& folder = *options.report_dir;
  if (options.ui_check) {
    create_new_report_folder(folder);
    return run_ui_check(folder / "ui-report.json");
  }
  create_new_report_folder(folder);
  Json report = build_diagnostic_report(options, folder);
  write_json_file(folder / "report.json", report, JSON_PRETTY);
  print_line(dump_json(report, JSON_LINE));
  return report.value("ok", false) == true ? EXIT_OK : EXIT_FAILED;
}

int dispatch(const LaunchOptions& options) {
  if (options.supervisor_check) return supervisor_check_mode(options);
  if (options.login || options.run_once || options.update) return job_mode(options);
  if (!options.diagnostic && !options.browser_check && !options.ui_check) return interactive_mode(options);
  return diagnostic_mode(options);
}

}  // namespace

int launcher_main(int argc, char** argv) {
  // A peer that goes away mid-write (the matrix, a browser, a child) is a
  // failed write to handle, never the end of the agent.
  ignore_broken_pipes();
  if (argc >= 2 && std::string_view(argv[1]) == batch::BATCH_WORKER_ARG) return run_batch_worker(argc, argv);

  // Flags take no value: "--update=yes" must not pass as --update (nor
  // "--update=no" as its absence).
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string_view::npos) continue;
    std::string_view name = arg.substr(0, equals);
    for (std::string_view flag : FLAG_OPTIONS)
      if (name == flag) return usage_error(std::string(name) + ": esta opcao nao recebe valor.");
  }

  LaunchOptions options;
  CLI::App cli("Arvendo - homologacao isolada", "Arvendo");
  cli.set_version_flag("--version", build::VERSION, "mostra a versao e termina");
  cli.add_flag("--diagnostic", options.diagnostic, "relatorio de diagnostico (ambiente)");
  cli.add_flag("--browser-check", options.browser_check, "diagnostico com a verificacao sintetica do navegador");
  cli.add_flag("--ui-check", options.ui_check, "janela de verificacao da interface");
  cli.add_flag("--login", options.login, "login do dispositivo na matriz");
  cli.add_flag("--update", options.update, "verifica e instala uma atualizacao");
  cli.add_flag("--run-once", options.run_once, "reserva, coleta, envia e conclui uma tarefa");
  cli.add_flag("--scheduled", options.scheduled, "inicio por tarefa agendada");
  cli.add_flag("--supervisor-check", options.supervisor_check, "verificacao do supervisor de lote");
  cli.add_option("--tenant", options.tenant, "contratante")
      ->check(CLI::IsMember({"VORELIA", "QSD", "ARVENDO3"}))
      ->capture_default_str();
  cli.add_option("--job-id", options.job_id, "tarefa a executar com --run-once");
  std::string report_dir;
  CLI::Option* report_dir_option = cli.add_option("--report-dir", report_dir, "pasta do relatorio");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return EXIT_OK;
  } catch (const CLI::CallForVersion&) {
    print_line(build::VERSION);
    return EXIT_OK;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  // Arguments arrive as UTF-8; a path made straight from narrow text would
  // read them in the ANSI code page on Windows.
  if (report_dir_option->count() > 0) options.report_dir = path_from_utf8(report_dir);

  bool diagnostic_mode = options.diagnostic || options.browser_check || options.ui_check;
  bool job = options.login || options.run_once || options.update;
  if (!options.report_dir && (options.supervisor_check || (!job && diagnostic_mode)))
    return usage_error("Informe --report-dir para diagnostico.");

  try {
    return dispatch(options);
  } catch (const ModeUnavailable& unavailable) {
    std::cerr << "Arvendo: " << unavailable.what() << std::endl;
    return EXIT_FAILED;
  } catch (const ReportFolderUnusable& unusable) {
    std::cerr << "Arvendo: " << unusable.what() << std::endl;
    return EXIT_FAILED;
  } catch (const std::exception& failure) {
    // A failure outside a mode's guarded steps: no report, status 1.
    std::cerr << "Arvendo: " << error_class_name(failure) << ": " << failure.what() << std::endl;
    return EXIT_FAILED;
  }
}

}  // namespace arvendo::app
