#include "chrome/collect.h"

#include "chrome/native_protocol.h"
#include "collectors/staging.h"
#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

ARVENDO_STATIC_REGEX(ticket_re, "[a-f0-9]{48}")

using Steady = std::chrono::steady_clock;

const char* const CONNECTING = "Conectando a extensao ao Chrome...";

[[noreturn]] void portal_result(std::string_view outcome, const std::string& message) {
  throw PortalResult(std::string(outcome), message);
}

// The session's decisive outcome as the job's result (or its end).
ChromeCollectionResult outcome_result(const ChromeBridge& bridge, bool forwarded) {
  const std::string& outcome = *bridge.outcome;
  const bool closed = bridge.session_closed == true;
  if (outcome == OUTCOME_NOT_AVAILABLE) {
    if (bridge.lease.mode() == "segunda-via" && !forwarded)
      portal_result(OUTCOME_TECHNICAL_FAILURE, ABSENCE_WITHOUT_EVIDENCE);
    return ChromeCollectionResult{{}, std::string(OUTCOME_NOT_AVAILABLE), closed, ""};
  }
  if (outcome == OUTCOME_TECHNICAL_FAILURE) {
    if (ITEM_FAILURES().count(bridge.failure_reason) != 0)
      return ChromeCollectionResult{{}, std::string(OUTCOME_TECHNICAL_FAILURE), closed, bridge.failure_reason};
    if (auto message = fill_failure_message(bridge.failure_reason)) portal_result(OUTCOME_TECHNICAL_FAILURE, *message);
    auto stage = bridge.stage ? stage_text(*bridge.stage) : std::nullopt;
    portal_result(OUTCOME_TECHNICAL_FAILURE, "O Chrome nao concluiu a etapa: " + stage.value_or("conexao local") + ".");
  }
  portal_result(OUTCOME_CANCELLED, CANCELLED_IN_EXTENSION);
}

}  // namespace

void open_chrome_collection(const std::string& ticket) {
  if (!ticket_re().full_match(ticket)) throw ProtocolError(TICKET_INVALID);
  auto chrome = chrome_path();
  if (!chrome) throw ProtocolError(CHROME_MISSING);
  start_detached({utf8_from_path(*chrome), "--new-tab", EXTENSION_ORIGIN() + "launch.html#" + ticket});
}

ChromeCollectionResult collect_in_chrome(const EventSink& events, const Lease& lease, const fs::path& folder,
                                         const CheckCallback& check, const ObserveCallback& observe,
                                         const StatusCallback& status, bool continue_queue, bool launch,
                                         const ChromeCollectOptions& options) {
  if (status) status(CONNECTING);
  if (lease.mode() == "historico" && lease.competence().empty() && lease.history_count() > 1)
    portal_result(OUTCOME_TECHNICAL_FAILURE, ONE_REFERENCE_PER_HISTORY);

  ChromeBridge bridge(lease, events, continue_queue, options.bridge, options.bridge_root);
  bridge.lose_request = options.lose_request;
  bridge.open();
  if (launch) {
    check();
    open_chrome_collection(bridge.launch_ticket);
  }

  const auto overall = Steady::now() + options.overall;
  const auto connect = Steady::now() + options.connect;
  // A Chrome that was closed starts with the launch page before it has loaded
  // the extension, and the page never reaches us: until some launch request
  // arrives, the page is opened again (in the browser now running, as a tab)
  // after waits that double.
  auto reopen_wait = options.launch_retry;
  auto reopen_at = Steady::now() + reopen_wait;
  bool forwarded = false;
  std::optional<Steady::time_point> reopened;  // the launch page's last reopening
  while (Steady::now() < overall) {
    check();
    bridge.poll(check);
    if (launch && !bridge.connected) {
      const auto now = Steady::now();
      bool due = bridge.relaunch_at && *bridge.relaunch_at <= now;
      // The reloading extension may not be ready for the first reopening (its
      // page then never asks): the page is opened again at the same pace
      // until the extension asks, within the connection window.
      if (reopened && now >= *reopened + options.bridge.relaunch_delay &&
          !(bridge.last_task_at && *bridge.last_task_at >= *reopened))
        due = true;
      if (due) {
        bridge.relaunch_at.reset();
        check();
        open_chrome_collection(bridge.launch_ticket);
        reopened = Steady::now();
      }
    }
    if (launch && !bridge.connected && !bridge.relaunch_requested && Steady::now() >= reopen_at &&
        Steady::now() < connect) {
      check();
      open_chrome_collection(bridge.launch_ticket);
      reopen_wait *= 2;
      reopen_at = Steady::now() + reopen_wait;
    }
    if (!bridge.connected && Steady::now() >= connect) throw ChromeConnectionError(EXTENSION_NEVER_CONNECTED);
    if (bridge.blocked) portal_result(OUTCOME_SECURITY_CHALLENGE, CHROME_BLOCKED);
    if ((bridge.outcome || bridge.pdf) && bridge.observation && !forwarded) {
      observe(bridge.observation->first, bridge.observation->second);
      forwarded = true;
    }
    if (bridge.outcome) return outcome_result(bridge, forwarded);
    if (bridge.pdf) {
      check();
      fs::path staged = stage_selected_pdf(*bridge.pdf, folder, METHOD_AUTOMATED_BROWSER);
      return ChromeCollectionResult{{staged}, std::string(OUTCOME_DOWNLOADED), bridge.session_closed == true, ""};
    }
    // Wakes early when a request arrives, so the extension is answered at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall - Steady::now());
    bridge.wait_for_request(std::max(std::chrono::milliseconds(1), std::min(options.poll, left)));
  }
  bridge.close();
  portal_result(OUTCOME_TECHNICAL_FAILURE, CHROME_TOOK_TOO_LONG);
}

ChromeCollector chrome_collector(EventSink events, bool launch, bool continue_queue, ChromeCollectOptions options) {
  return [events = std::move(events), launch, continue_queue, options](
             const Lease& lease, const fs::path& folder, const CheckCallback& check, const ObserveCallback& observe,
             const StatusCallback& status) -> ChromeOutput {
    return collect_in_chrome(events, lease, folder, check, observe, status, continue_queue, launch, options);
  };
}

}  // namespace arvendo
