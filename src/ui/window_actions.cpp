/*
 * The window's actions. UI-thread handlers check window.allowed(), rearm the stop signal and
 * submit a lambda to the window's worker. The worker bodies run jobs through the runtime and
 * report back with window.put events: status texts, the folder preview, progress and completion,
 * and the close request. The window turns those events into calls such as open_folder_preview or
 * show_folder_done. The text helpers read job-result JSON with strict type checks. The lambdas
 * capture the window by reference, so the window must outlive its submitted tasks.
 */
#include "ui/window_actions.h"
#include "ui/qt_text.h"

#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "arvendo/build_config.h"
#include "batch/supervisor.h"
#include "chrome/collect.h"
#include "chrome/setup.h"
#include "collectors/browser_collector.h"
#include "collectors/staging.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/paths.h"
#include "runtime/session.h"
#include "scheduling/windows_task.h"
#include "ui/assisted_dialog.h"
#include "ui/chrome_setup_dialog.h"
#include "ui/folder_dialog.h"
#include "ui/model/failures.h"
#include "ui/main_window.h"
#include "ui/schedule_dialog.h"
#include "updates/install.h"
#include "updates/powershell.h"
#include "updates/update_check.h"

namespace fs = std::filesystem;

namespace arvendo::ui {
namespace {

// A member that is exactly the boolean true (a 1 does not count).
bool is_true(const Json& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_boolean() && it->get<bool>();
}
// is_false is not the negation of is_true: a missing or non-boolean member satisfies neither.
bool is_false(const Json& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_boolean() && !it->get<bool>();
}
// A member that is a non-empty text.
std::optional<std::string> text_of(const Json& result, const char* key) {
  // An empty string counts as absent, so an empty warning neither stops a chain nor replaces the
  // status text.
  auto it = result.find(key);
  if (it == result.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}
std::string string_of(const Json& result, const char* key) { return text_of(result, key).value_or(""); }

// The product's batch; tests hand the window a supervisor with their own workers.
Json run_batch(MainWindow& window) {
  // A non-empty options().supervise replaces the product's batch. Callers in this file discard the
  // returned result.
  if (window.options().supervise) return window.options().supervise(*window.runtime, *window.events);
  return batch::supervise_batch(*window.runtime, *window.events);
}

// The failures that start-up survives with a warning: the file system, either
// error family, and a Windows PowerShell that ran out of time.
bool tolerable(const std::exception& failure) {
  // Used only for the schedule sync. The shortcut step in startup keeps its own narrower list,
  // which does not include runtime failures.
  return is_file_system_failure(failure) || is_value_failure(failure) || is_runtime_failure(failure) ||
         dynamic_cast<const PowerShellTimeout*>(&failure) != nullptr;
}

void chrome_job_task(MainWindow& window, const std::vector<std::string>& jobs) {
  // The update check runs only when the window has no release yet. A required update throws
  // AccessDenied before Chrome is prepared.
  if (!window.update()) {
    VerifiedRelease release = check_update(data_root());
    window.set_update(release);
    if (release.update_required) throw AccessDenied(UPDATE_REQUIRED_TEXT);
  }
  window.put(StatusEvent{PREPARING_CHROME_TEXT});
  prepare_chrome(data_root());
  bool launched = false;  // Chrome opens on the launch page once per list
  EventSink sink = event_sink(*window.events);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (window.runtime->stop->is_set()) break;
    // True for every job but the last, so collect_in_chrome knows whether more jobs follow.
    const bool continue_queue = i + 1 < jobs.size();
    // Captures `launched` by reference, so only the first collection of the whole list asks for a
    // launch. The lambda runs inside run_one during this iteration, so its references stay valid.
    ChromeCollector collect = [&](const Lease& lease, const fs::path& folder, const CheckCallback& check,
                                  const ObserveCallback& observe, const StatusCallback& status) -> ChromeOutput {
      const bool launch = !launched;
      launched = true;
      return collect_in_chrome(sink, lease, folder, check, observe, status, continue_queue, launch);
    };
    Json result = window.runtime->run_one(jobs[i], {}, collect);
    window.put(StatusEvent{chrome_job_text(result)});
    // The chain ends at the first result that chrome_batch_can_continue rejects. The status for
    // that job has already been posted.
    if (!chrome_batch_can_continue(result)) break;
  }
  // After "Parar" there is no refresh here; the window handles the stop itself.
  if (!window.runtime->stop->is_set()) window.refresh();
}

void isolated_task(MainWindow& window, const std::vector<std::string>& jobs) {
  // One browser for the whole list, closed when the task ends (also after
  // "Parar" or a failure).
  IsolatedBrowserScope browser;
  for (const std::string& job : jobs) {
    if (window.runtime->stop->is_set()) break;
    Json result = window.runtime->run_one(job);
    window.put(StatusEvent{isolated_job_text(result)});
    const std::string outcome = string_of(result, "outcome");
    // Ends the list on a local copy warning or on any outcome other than downloaded or
    // not_available. For example, "technical_failure" stops the remaining jobs. A portal cleanup
    // warning is not checked in this path.
    if (text_of(result, "local_copy_warning") || (outcome != "downloaded" && outcome != "not_available")) break;
  }
  if (!window.runtime->stop->is_set()) window.refresh();
}

}  // namespace

// Any cleanup or local copy warning stops the chain, even on a successful outcome.
bool chrome_batch_can_continue(const Json& result) {
  if (text_of(result, "portal_cleanup_warning") || text_of(result, "local_copy_warning")) return false;
  const std::string outcome = string_of(result, "outcome");
  if (outcome == "downloaded" || outcome == "not_available") return true;
  // A failure confined to this job and fully settled at the matrix and portal.
  const bool isolated = is_true(result, "pdf_rejected") || string_of(result, "failure_reason") == "uc_mismatch";
  // Example that continues: outcome technical_failure, pdf_rejected true, accepted true,
  // downloaded false, status "error", portal_session_closed true. If downloaded were missing,
  // is_false would fail and the chain would stop.
  return isolated && outcome == "technical_failure" && is_true(result, "accepted") && is_false(result, "downloaded") &&
         string_of(result, "status") == "error" && is_true(result, "portal_session_closed");
}

std::string chrome_job_text(const Json& result) {
  // Order of precedence: warnings first, then confirmed archiving, then the detail text, then the
  // fallback.
  if (auto warning = text_of(result, "portal_cleanup_warning")) return *warning;
  if (auto warning = text_of(result, "local_copy_warning")) return *warning;
  if (is_true(result, "accepted") && is_true(result, "downloaded")) return "PDF do Chrome arquivado e confirmado pela matriz.";
  if (auto detail = text_of(result, "detail")) return *detail;
  return "Nenhum arquivamento confirmado.";
}

std::string assisted_result_text(const Json& result) {
  if (auto warning = text_of(result, "local_copy_warning")) return *warning;
  if (result.value("status", Json()) == "no_eligible_job") return "Nenhuma tarefa elegivel.";
  if (result.value("accepted", Json()) == true && result.value("downloaded", Json()) == true)
    return "PDF manual arquivado na matriz.";
  if (auto detail = text_of(result, "detail")) return *detail;
  return "Arquivamento ainda nao confirmado.";
}

// Here downloaded alone is enough for the success text, whereas chrome_job_text also requires
// accepted.
std::string isolated_job_text(const Json& result) {
  if (auto warning = text_of(result, "local_copy_warning")) return *warning;
  if (string_of(result, "status") == "no_eligible_job") return "Nenhuma tarefa elegivel.";
  if (is_true(result, "downloaded")) return "PDF arquivado na matriz.";
  if (auto detail = text_of(result, "detail")) return *detail;
  return "Resultado registrado na matriz.";
}

void start_chrome(MainWindow& window, bool batch) {
  if (!window.allowed(batch ? Action::chrome_batch : Action::chrome_job)) return;
  window.stop_signal->rearm();
  if (batch) {
    window.submit([&window] { run_batch(window); });
  } else {
    // Dereferences the selection after allowed() passes, so a selected row must exist. The job id
    // is captured by value, so a later change of selection does not affect the task.
    window.submit([&window, jobs = std::vector<std::string>{*window.selected_job()}] { chrome_job_task(window, jobs); });
  }
}

void start_isolated(MainWindow& window, bool batch) {
  if (!window.allowed(batch ? Action::isolated_batch : Action::isolated_job)) return;
  // Every row, or the selected one; no selection lets the matrix choose.
  std::vector<std::string> jobs = batch ? window.row_ids() : std::vector<std::string>{window.selected_job().value_or("")};
  window.stop_signal->rearm();
  window.submit([&window, jobs] { isolated_task(window, jobs); });
}

// Each start-up step turns its tolerated failures into warning text instead of ending start-up.
// Failures outside each step's list are rethrown. For example, an unavailable matrix plus a failed
// shortcut gives VERSION_LATER_TEXT, then "Aplicativo pronto.", then SHORTCUT_WARNING_TEXT.
void startup(MainWindow& window) {
  std::string warning;
  try {
    window.set_update(check_update(data_root()));
  } catch (const MatrixUnavailable&) {
    warning = VERSION_LATER_TEXT;
  }

  std::string shortcut_warning;
  try {
    ensure_current_shortcut(data_root());
  } catch (const std::exception& failure) {
    // Tolerates file system failures, value failures and a PowerShell timeout, but not runtime
    // failures.
    if (!is_file_system_failure(failure) && !is_value_failure(failure) &&
        dynamic_cast<const PowerShellTimeout*>(&failure) == nullptr)
      throw;
    shortcut_warning = SHORTCUT_WARNING_TEXT;
  }

  try {
    scheduling::sync_installed_schedules(window.schedules);
  } catch (const std::exception& failure) {
    if (!tolerable(failure)) throw;
    warning += SCHEDULES_WARNING_TEXT;
  }

  // The Chrome resync runs only in installed mode when the host manifest exists. Only
  // NativeHostBlocked is turned into a warning.
  if (installed_mode() && fs::exists(data_root() / "chrome-bridge" / NATIVE_HOST_MANIFEST_FILE)) {
    window.put(StatusEvent{SYNCING_CHROME_TEXT});
    try {
      prepare_chrome(data_root());
    } catch (const NativeHostBlocked& blocked) {
      warning += std::string(blocked.what()) + HOST_BLOCKED_SUFFIX;
    }
  }

  if (window.runtime->client->authorization()) window.refresh();

  // Empty when the version check failed, which leads to "Aplicativo pronto."
  std::optional<VerifiedRelease> known = window.update();
  window.put(StatusEvent{warning + (known && known->update_available ? "Atualizacao disponivel." : "Aplicativo pronto.") +
                        shortcut_warning});
}

void upgrade(MainWindow& window) {
  auto cancel = std::make_shared<Event>();
  InstallOptions install = window.options().install;
  // The same Event goes to the installer and to the box, so the box's cancel reaches the download.
  install.cancel = cancel;
  if (!window.submit([&window, install, cancel] {
    window.put(StatusEvent{CHECKING_RELEASE_TEXT});
    VerifiedRelease release = check_update(data_root());
    window.set_update(release);
    if (!release.update_available) {
      window.put(StatusEvent{std::string("A versao ") + build::VERSION + " ja esta atualizada."});
      return;
    }
    // Cancelled while the manifest was checked: nothing is downloaded.
    if (cancel->is_set()) throw ProtocolError(DOWNLOAD_CANCELLED);
    // Each installer progress text becomes a status event, which the window routes on.
    install_update(data_root(), release, [&window](const std::string& text) { window.put(StatusEvent{text}); }, install);
    window.put(CloseWindowEvent{});  // the new version, already started, takes over
  }))
    return;
  window.open_update_box(cancel);
}

void scheduled_start(MainWindow& window, const Json& entry) {
  // The entry is marked with the window's clock before the batch is submitted.
  window.schedules.mark(entry, window.options().clock());
  window.clear_table();
  window.stop_signal->rearm();
  // json::at throws if the entry has no tenant, before anything is submitted.
  const std::string tenant = entry.at("tenant").get<std::string>();
  window.submit([&window, tenant] {
    LocalRuntime& runtime = *window.runtime;
    // Gets the tenant, the current-tenant getter, the tenant switch, the batch runner, the status
    // sink and the retry option. These lambdas reach the runtime through references.
    run_scheduled_batch(*window.stop_signal,
                        {tenant, [&runtime] { return runtime.tenant; },
                         [&runtime](const std::string& to) { runtime.switch_tenant(to); },
                         [&window] { run_batch(window); },
                         [&window](const std::string& text) { window.put(StatusEvent{text}); },
                         window.options().schedule_retry});
  });
}

// ---- the assisted collection -------------------------------------------------------

void start_assisted(MainWindow& window) {
  if (!window.allowed(Action::assisted)) return;
  const std::string job = *window.selected_job();
  window.stop_signal->rearm();
  window.submit([&window, job] {
    LocalRuntime& runtime = *window.runtime;
    // The assisted collector's events, handled on the UI thread, drive open_assisted,
    // show_assisted_error and close_assisted while run_one waits.
    Json result = runtime.run_one(job, assisted_collector(*window.events));
    window.put(StatusEvent{assisted_result_text(result)});
    if (!runtime.stop->is_set()) window.refresh();
  });
}

void open_assisted(MainWindow& window, const AssistedRequest& request) {
  if (window.assisted) window.assisted->close();  // a request of its own: the old wait has ended
  try {
    // The unique_ptr owns the dialog until show() returns. If construction or show throws, the
    // dialog is destroyed and the catch runs.
    auto dialog = std::make_unique<AssistedDialog>(&window, request.lease, request.commands);
    dialog->show();
    // From here window.assisted holds a raw pointer to a dialog parented to the window.
    window.assisted = dialog.release();
  } catch (...) {
    // The waiting task must not wait for a dialog that never came.
    request.commands->put(UiEvent{std::string(COMMAND_CANCEL), {}});
    window.set_status(ASSISTED_NOT_OPENED);
  }
}

void show_assisted_error(MainWindow& window, const std::string& message) {
  if (window.assisted) window.assisted->show_error(message);
}

void close_assisted(MainWindow& window) {
  if (!window.assisted) return;
  window.assisted->close();
  // Cleared after closing so a later show_assisted_error does nothing.
  window.assisted = nullptr;
}

// ---- the folder import ---------------------------------------------------------------

void import_folder(MainWindow& window) {
  if (!window.allowed(Action::import_folder)) return;
  std::optional<QString> picked = window.pick_folder(FOLDER_PICKER_TITLE);
  // A cancelled picker or an empty path does nothing, and the stop signal is left as it is.
  if (!picked || picked->isEmpty()) return;
  const fs::path folder = path_from_utf8(utf8(*picked));
  LocalRuntime* runtime = window.runtime.get();
  window.submit([&window, folder, runtime] {
    runtime->client->status();  // an expired login fails here
    Json pending = runtime->client->pending();
    // A pending answer without "items" is treated as an empty list.
    Json items = pending.contains("items") ? pending["items"] : Json::array();
    carry_on_sent_journals(*runtime, items);
    ImportItems scanned = scan_folder(folder, confirmed_hashes(runtime->root));
    // The preview carries the runtime pointer taken at click time. The upload later uses that
    // pointer, not window.runtime at upload time.
    window.put(FolderPreview{folder, std::move(scanned), std::move(items), runtime});
  });
}

void open_folder_preview(MainWindow& window, const FolderPreview& preview) {
  LocalRuntime* runtime = preview.runtime;
  // Parented to the window. The first callback uploads the chosen plan; the second presses the
  // stop signal.
  auto* dialog = new FolderImportDialog(
      &window, preview.folder, preview.items, preview.pending,
      [&window, runtime](FolderImportDialog& target, const ImportItems& plan) {
        upload_folder(window, target, plan, runtime);
      },
      [&window] { window.stop_signal->press(); });
  dialog->show();
}

void show_folder_progress(const FolderProgress& progress) {
  // The dialog pointer is null once the dialog is gone, so late progress is dropped.
  if (progress.dialog) progress.dialog->progress(progress.plan);
}

void show_folder_done(const FolderDone& done) {
  if (done.dialog) done.dialog->done(done.plan, done.error);
}

void upload_folder(MainWindow& window, FolderImportDialog& dialog, const ImportItems& plan, LocalRuntime* runtime) {
  window.stop_signal->rearm();
  // The QPointer lets worker events find out whether the dialog was deleted before they arrived.
  QPointer<FolderImportDialog> target(&dialog);
  const bool accepted = window.submit([&window, target, plan, runtime] {
    ImportItems sending = plan;
    std::string error;
    try {
      // After each item, posts the current state of `sending`, which import_plan updates as it
      // goes.
      import_plan(*runtime, sending, [&](const ImportItem&) { window.put(FolderProgress{target, sending}); });
      window.refresh();
    } catch (const std::exception& failure) {
      // Value and runtime failures show their message; anything else shows the interrupted text.
      // The rethrow lets the pool's done callback see the failure too.
      error = is_value_failure(failure) || is_runtime_failure(failure) ? failure.what() : SEND_INTERRUPTED_TEXT;
      window.put(FolderDone{target, sending, error});
      throw;
    } catch (...) {
      window.put(FolderDone{target, sending, SEND_INTERRUPTED_TEXT});
      throw;
    }
    window.put(FolderDone{target, sending, ""});
  });
  // When the worker refuses the task, the dialog is told so it does not wait for progress.
  if (!accepted) dialog.refused();
}

// ---- the Chrome setup and the schedule -------------------------------------------------

ChromeSetupDialog* setup_chrome(MainWindow& window, const PrepareChrome& prepare) {
  ChromeSetupDialog* dialog = nullptr;
  try {
    // On the UI thread by design: the window waits for the host check.
    fs::path installed = prepare ? prepare() : prepare_chrome(data_root());
    dialog = new ChromeSetupDialog(&window, installed);
  } catch (const std::exception& failure) {
    // Only value and file system failures become the error box with a null result; other
    // exceptions propagate to the caller.
    if (!is_value_failure(failure) && !is_file_system_failure(failure)) throw;
    window.error(SETUP_ERROR_TITLE, qt(failure.what()));
    return nullptr;
  }
  dialog->show();
  return dialog;
}

void schedule_dialog(MainWindow& window, std::function<void(const Json& entry)> register_task) {
  const std::string tenant = window.tenant_text();
  if (!window.allowed(Action::schedule)) return;
  ScheduleDialog* dialog = nullptr;
  try {
    // Construction loads the store, so a damaged file or a bad entry throws here, before any
    // dialog exists.
    dialog = new ScheduleDialog(
        &window, window.schedules, tenant, [&window] { window.set_status(SCHEDULE_SAVED); }, utc_now(),
        std::move(register_task));
  } catch (const std::exception& failure) {
    // A damaged schedules.json: say so and leave the window as it was.
    window.error(SCHEDULE_TITLE, qt(schedule_failure_text(failure)));
    return;
  }
  // The dialog deletes itself on close; the window keeps no pointer to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

}  // namespace arvendo::ui
