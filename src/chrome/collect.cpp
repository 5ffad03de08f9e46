#include "chrome/collect.h"

#include "chrome/native_protocol.h"
#include "chrome/setup.h"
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

std::vector<std::string> chrome_collection_arguments(const std::string& ticket) {
  std::vector<std::string> args;
  // A running Chrome opens the tab in the named profile (starting that
  // profile's window when needed); without it, in the profile used last.
  if (auto profile = recorded_chrome_profile(bridge_root())) args.push_back("--profile-directory=" + *profile);
  args.push_back("--new-tab");
  args.push_back(EXTENSION_ORIGIN() + "launch.html#" + ticket);
  return args;
}

void open_chrome_collection(const std::string& ticket) {
  if (!ticket_re().full_match(ticket)) throw ProtocolError(TICKET_INVALID);
  auto chrome = chrome_path();
  if (!chrome) throw ProtocolError(CHROME_MISSING);
  std::vector<std::string> args{utf8_from_path(*chrome)};
  for (std::string& arg : chrome_collection_arguments(ticket)) args.push_back(std::move(arg));
  start_detached(args);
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
  // Until the extension accepts the task, the launch page is opened again on
  // one schedule, within the connection window:
  // - a Chrome that was closed starts with the page before it has loaded the
  //   extension, and that page never reaches us: again after 4 s, then after
  //   waits that double (the browser now running takes it as a tab);
  // - a page of another version makes the extension reload, and the session
  //   asks for the page again 3 s later; the reloaded extension may not be
  //   ready by then, so the page is opened at that pace until a page asks.
  // The next reopening; `never` when none is due (a plain time point: GCC's
  // -O3 takes an optional one here for uninitialised).
  const Steady::time_point never = Steady::time_point::max();
  Steady::time_point next_open = launch ? Steady::now() + options.launch_retry : never;
  auto wait = options.launch_retry;
  bool reloading = false;
  Steady::time_point opened_at{};  // the page's last opening in that pace
  bool forwarded = false;
  while (Steady::now() < overall) {
    check();
    bridge.poll(check);
    if (launch && !bridge.connected) {
      if (bridge.relaunch_at) {
        next_open = *bridge.relaunch_at;
        opened_at = *bridge.relaunch_at;  // the request that asked came before
        wait = options.bridge.relaunch_delay;
        reloading = true;
        bridge.relaunch_at.reset();
      }
      const auto now = Steady::now();
      // A page that asked since the last reopening has the extension's answer.
      if (reloading && bridge.last_task_at && *bridge.last_task_at >= opened_at) next_open = never;
      if (next_open != never && now >= next_open && now < connect) {
        check();
        open_chrome_collection(bridge.launch_ticket);
        opened_at = Steady::now();
        if (!reloading) wait *= 2;
        next_open = opened_at + wait;
      }
    }
    if (!bridge.connected && Steady::now() >= connect) throw ChromeConnectionError(EXTENSION_NEVER_CONNECTED);
    // Nothing arrives any more before a decisive report: the extension has
    // given up re-sending it (or Chrome went away), so nothing will decide
    // the job; the local link failed, as the extension was told too.
    if (bridge.connected && !bridge.outcome && !bridge.pdf && !bridge.blocked && bridge.last_request_at &&
        Steady::now() - *bridge.last_request_at >= options.silence) {
      bridge.close();
      throw ChromeConnectionError(LOCAL_CONNECTION_FAILED_TEXT);
    }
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
