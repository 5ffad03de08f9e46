#pragma once
// ChromeBridge: the agent's side of the Chrome integration for one leased job.
// While open it listens on a fresh key-authenticated pipe, publishes the pipe's
// address and key in session.dpapi, and serves the companion extension, whose
// requests arrive through the native host. It validates every operation the
// extension sends and records what it accepted; collect_in_chrome reads that
// record and decides the job's result.
//
// Threads: the listener thread owns the pipe and hands each request to the
// collecting thread through `incoming` (16 entries, added to without
// waiting), with a one-reply slot and a "sent" signal per request. The
// collecting thread alone runs poll() and dispatch() and touches the state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/queue.h"
#include "common/time.h"
#include "platform/file_lock.h"
#include "protocol/collector.h"
#include "protocol/wire.h"

namespace arvendo {

// Stage codes the extension may report, with the text shown to the user, in order.
const std::vector<std::pair<std::string, std::string>>& STAGES();
// Reasons of a failed form fill, with the message the job records, in order.
const std::vector<std::pair<std::string, std::string>>& FILL_FAILURES();
// The text of a stage code, or nothing for an unknown code.
std::optional<std::string> stage_text(std::string_view code);
std::optional<std::string> fill_failure_message(std::string_view reason);

inline constexpr const char* CHROME_STATUS_EVENT = "chrome_status";
inline constexpr const char* BRIDGE_BUSY = "Outra janela ja esta conectada ao Chrome.";
inline constexpr const char* REFUSED_REPLY = "Evento recusado; confira a tarefa e o PDF no aplicativo.";
inline constexpr const char* BLOCKED_REPLY = "Bloqueio ou desafio do portal. Integracao encerrada.";
inline constexpr const char* UPDATE_REQUIRED_REPLY = "A extensao precisa ser recarregada para esta versao.";
inline constexpr size_t INCOMING_CAPACITY = 16;
inline constexpr size_t MAX_OFFERED = 20;

// Takes the session's (kind, value) events: the window's UI event queue or
// the batch worker's message queue. Called on the collecting thread.
using EventSink = std::function<void(UiEvent)>;
EventSink event_sink(EventQueue& queue);

// The session's limits; the defaults are the product's, tests shrink them.
struct BridgeTiming {
  std::chrono::seconds session_limit{1800};           // everything is refused after this
  std::chrono::milliseconds first_message{5000};      // a connection's request must arrive within
  std::chrono::milliseconds reply_wait{6000};         // the listener waits for the reply
  std::chrono::milliseconds ack_wait{1000};           // the host's acknowledgement
  std::chrono::milliseconds sent_wait{2000};          // poll waits until the reply is on the wire
  std::chrono::milliseconds relaunch_delay{3000};     // launch page reopened after a version mismatch
  std::chrono::milliseconds key_proof_wait{5000};     // the pipe's mutual key proof
};

class ChromeBridge {
 public:
  using Steady = std::chrono::steady_clock;

  // Prepares a session for `lease`; nothing is opened yet. `root` is the
  // bridge root (bridge_root() by default).
  ChromeBridge(Lease lease, EventSink events, bool continue_queue = false, BridgeTiming timing = {},
               std::optional<std::filesystem::path> root = std::nullopt);
  // Closes the session on every way out.
  ~ChromeBridge();
  ChromeBridge(const ChromeBridge&) = delete;
  ChromeBridge& operator=(const ChromeBridge&) = delete;

  // Takes active.lock, listens on a fresh pipe, publishes session.dpapi and
  // starts the listener. ProtocolError BRIDGE_BUSY when another session of
  // this user is open; any other failure closes what was opened and passes on.
  void open();
  // Sets `closed`, ends the listener and, when this session holds the lock,
  // deletes session.dpapi and releases the lock. Safe to call twice.
  void close() noexcept;

  // Dispatches every waiting request and returns when none is left. A failure
  // of `check` leaves at once, that request unanswered.
  void poll(const CheckCallback& check);
  // Validates one operation, updates the state and gives the reply. A refusal
  // raises ProtocolError naming the reason (poll answers REFUSED_REPLY).
  Json dispatch(const Json& message);
  // Waits up to `limit` for the next request (at once when one is waiting);
  // the collection loop's pause between polls.
  void wait_for_request(std::chrono::milliseconds limit);

  // ---- the session's state (read by collect_in_chrome) ----
  const Lease lease;
  const bool automatic = true;
  const bool continue_queue;
  const std::string session;
  const std::string launch_ticket;
  Instant started;
  std::set<long long> offered;
  bool launch_used = false;
  bool connected = false;
  bool blocked = false;
  std::optional<std::string> stage;
  std::optional<std::pair<Json, Json>> observation;  // (snapshot, evidence)
  std::optional<Instant> armed;
  std::optional<std::string> outcome;
  std::string failure_reason = "unknown";
  std::optional<bool> session_closed;
  std::optional<std::filesystem::path> pdf;
  std::optional<Steady::time_point> relaunch_at;
  bool relaunch_requested = false;
  // When the last `task` request arrived (of any version, refused or not):
  // the launch page reopened after a reload was answered.
  std::optional<Steady::time_point> last_task_at;
  // When the last request of any kind was dispatched: the extension's sign
  // of life while a job runs (it pings between its reports).
  std::optional<Steady::time_point> last_request_at;

  // Test seam, empty in the product: a request for which it gives true is
  // dropped as a connection lost on the way does it (closed unanswered and
  // never dispatched). Called on the listener thread; set before open().
  std::function<bool(const Json& request)> lose_request;

  bool is_open() const;
  const std::filesystem::path& root() const { return root_; }

  struct Listener;

 private:
  Json task_reply();
  void refuse_if_closing() const;
  void check_download(const Json& message);

  EventSink events_;
  BridgeTiming timing_;
  std::filesystem::path root_;
  std::optional<FileLock> lock_;
  std::shared_ptr<Listener> listener_;
  bool closing_ = false;
};

}  // namespace arvendo
