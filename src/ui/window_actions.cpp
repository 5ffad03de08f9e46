#include "ui/window_actions.h"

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
#include "common/errors.h"
#include "platform/paths.h"
#include "scheduling/windows_task.h"
#include "ui/model/failures.h"
#include "ui/main_window.h"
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
bool is_false(const Json& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_boolean() && !it->get<bool>();
}
// A member that is a non-empty text.
std::optional<std::string> text_of(const Json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}
std::string string_of(const Json& result, const char* key) { return text_of(result, key).value_or(""); }

// The product's batch; tests hand the window a supervisor with their own workers.
Json run_batch(MainWindow& window) {
  if (window.options().supervise) return window.options().supervise(*window.runtime, *window.events);
  return batch::supervise_batch(*window.runtime, *window.events);
}

// The failures that start-up survives with a warning: the file system, either
// error family, and a Windows PowerShell that ran out of time.
bool tolerable(const std::exception& failure) {
  return is_file_system_failure(failure) || is_value_failure(failure) || is_runtime_failure(failure) ||
         dynamic_cast<const PowerShellTimeout*>(&failure) != nullptr;
}

void chrome_job_task(MainWindow& window, const std::vector<std::string>& jobs) {
  if (!window.update()) {
    VerifiedRelease release = check_update(data_root());
    window.set_update(release);
    if (release.update_required) throw AccessDenied(UPDATE_REQUIRED_TEXT);
  }
  window.put("status", std::string(PREPARING_CHROME_TEXT));
  prepare_chrome(data_root());
  bool launched = false;  // Chrome opens on the launch page once per list
  EventSink sink = event_sink(*window.events);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (window.runtime->stop->is_set()) break;
    const bool continue_queue = i + 1 < jobs.size();
    ChromeCollector collect = [&](const Lease& lease, const fs::path& folder, const CheckCallback& check,
                                  const ObserveCallback& observe, const StatusCallback& status) -> ChromeOutput {
      const bool launch = !launched;
      launched = true;
      return collect_in_chrome(sink, lease, folder, check, observe, status, continue_queue, launch);
    };
    Json result = window.runtime->run_one(jobs[i], {}, collect);
    window.put("status", chrome_job_text(result));
    if (!chrome_batch_can_continue(result)) break;
  }
  if (!window.runtime->stop->is_set()) window.refresh();
}

void isolated_task(MainWindow& window, const std::vector<std::string>& jobs) {
  // One browser for the whole list, closed when the task ends (also after
  // "Parar" or a failure).
  IsolatedBrowserScope browser;
  for (const std::string& job : jobs) {
    if (window.runtime->stop->is_set()) break;
    Json result = window.runtime->run_one(job);
    window.put("status", isolated_job_text(result));
    const std::string outcome = string_of(result, "outcome");
    if (text_of(result, "local_copy_warning") || (outcome != "downloaded" && outcome != "not_available")) break;
  }
  if (!window.runtime->stop->is_set()) window.refresh();
}

}  // namespace

bool chrome_batch_can_continue(const Json& result) {
  if (text_of(result, "portal_cleanup_warning") || text_of(result, "local_copy_warning")) return false;
  const std::string outcome = string_of(result, "outcome");
  if (outcome == "downloaded" || outcome == "not_available") return true;
  // A failure confined to this job and fully settled at the matrix and portal.
  const bool isolated = is_true(result, "pdf_rejected") || string_of(result, "failure_reason") == "uc_mismatch";
  return isolated && outcome == "technical_failure" && is_true(result, "accepted") && is_false(result, "downloaded") &&
         string_of(result, "status") == "error" && is_true(result, "portal_session_closed");
}

std::string chrome_job_text(const Json& result) {
  if (auto warning = text_of(result, "portal_cleanup_warning")) return *warning;
  if (auto warning = text_of(result, "local_copy_warning")) return *warning;
  if (is_true(result, "accepted") && is_true(result, "downloaded")) return "PDF do Chrome arquivado e confirmado pela matriz.";
  if (auto detail = text_of(result, "detail")) return *detail;
  return "Nenhum arquivamento confirmado.";
}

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

  if (installed_mode() && fs::exists(data_root() / "chrome-bridge" / NATIVE_HOST_MANIFEST_FILE)) {
    window.put("status", std::string(SYNCING_CHROME_TEXT));
    try {
      prepare_chrome(data_root());
    } catch (const NativeHostBlocked& blocked) {
      warning += std::string(blocked.what()) + HOST_BLOCKED_SUFFIX;
    }
  }

  if (window.runtime->client->authorization()) window.refresh();

  std::optional<VerifiedRelease> known = window.update();
  window.put("status", warning + (known && known->update_available ? "Atualizacao disponivel." : "Aplicativo pronto.") +
                           shortcut_warning);
}

void upgrade(MainWindow& window) {
  auto cancel = std::make_shared<Event>();
  InstallOptions install = window.options().install;
  install.cancel = cancel;
  if (!window.submit([&window, install, cancel] {
    window.put("status", std::string(CHECKING_RELEASE_TEXT));
    VerifiedRelease release = check_update(data_root());
    window.set_update(release);
    if (!release.update_available) {
      window.put("status", std::string("A versao ") + build::VERSION + " ja esta atualizada.");
      return;
    }
    // Cancelled while the manifest was checked: nothing is downloaded.
    if (cancel->is_set()) throw ProtocolError(DOWNLOAD_CANCELLED);
    install_update(data_root(), release, [&window](const std::string& text) { window.put("status", text); }, install);
    window.put("close");  // the new version, already started, takes over
  }))
    return;
  window.open_update_box(cancel);
}

void scheduled_start(MainWindow& window, const Json& entry) {
  window.schedules.mark(entry, window.options().clock());
  window.clear_table();
  window.stop_signal->rearm();
  const std::string tenant = entry.at("tenant").get<std::string>();
  window.submit([&window, tenant] {
    LocalRuntime& runtime = *window.runtime;
    run_scheduled_batch(*window.stop_signal,
                        {tenant, [&runtime] { return runtime.tenant; },
                         [&runtime](const std::string& to) { runtime.switch_tenant(to); },
                         [&window] { run_batch(window); },
                         [&window](const std::string& text) { window.put("status", text); },
                         window.options().schedule_retry});
  });
}

}  // namespace arvendo::ui
