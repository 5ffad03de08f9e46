/*
 * Runs the agent's side of one Chrome session: a listener thread accepts pipe connections, proves
 * the shared key, reads one request per connection and queues it together with a reply slot. The
 * collecting thread drains that queue in poll(), runs dispatch() on each request it claims, and
 * puts the reply into the slot for the listener to send. dispatch() checks each operation's exact
 * key set, the session id and the closing or blocked state, and only then writes the public state
 * fields that collect_in_chrome reads. open() must run before poll() or wait_for_request() do
 * anything. close() stops the listener, waits for it only briefly, deletes the session file and
 * releases the lock.
 */
#include "chrome/bridge.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/event.h"
#include "common/regex.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/secret_store.h"
#include "protocol/observations.h"

namespace fs = std::filesystem;

namespace arvendo {

// Built once, on first call, as a function-local static; the order of the entries is the order
// shown to callers.
const std::vector<std::pair<std::string, std::string>>& STAGES() {
  static const std::vector<std::pair<std::string, std::string>> stages = {
      {"login_form", "abertura do formulario"},
      {"login_fill", "preenchimento de UC e CPF/CNPJ"},
      {"session_logout", "saida da sessao anterior"},
      {"login_birth", "validacao da data de nascimento"},
      {"session_logout_final", "saida do portal ao concluir a consulta"},
      {"login_wait", "resposta ao login"},
      {"invoice_list", "consulta da lista de faturas"},
      {"pdf_download", "conclusao do download"}};
  return stages;
}

// Reasons that dispatch accepts in an outcome through fill_failure_message, each paired with the
// message recorded for it.
const std::vector<std::pair<std::string, std::string>>& FILL_FAILURES() {
  static const std::vector<std::pair<std::string, std::string>> failures = {
      {"fill_uc", "A UC nao permaneceu preenchida."},
      {"missing_birth_date",
       "O portal pediu nascimento, mas a matriz nao informou uma data valida. Atualize o cadastro da tarefa."},
      {"fill_document", "O CPF/CNPJ nao permaneceu preenchido."},
      {"fill_birth_date", "A data de nascimento nao permaneceu preenchida."},
      {"fill_form", "O formulario de login nao ficou pronto."}};
  return failures;
}

namespace {

// Linear scan in which the first equal code wins, so a later duplicate code is never reached. For
// example, "login_wait" yields the sixth entry's text, and an unknown code yields nullopt.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& table,
                                  std::string_view key) {
  for (const auto& [code, text] : table)
    if (code == key) return text;
  return std::nullopt;
}

}  // namespace

// dispatch uses this both to validate a stage code and to build the status text it shows.
std::optional<std::string> stage_text(std::string_view code) { return lookup(STAGES(), code); }
std::optional<std::string> fill_failure_message(std::string_view reason) { return lookup(FILL_FAILURES(), reason); }

// The lambda captures `queue` by reference, so the queue must outlive every copy of the returned
// sink.
EventSink event_sink(EventQueue& queue) {
  return [&queue](UiEvent event) { queue.put(std::move(event)); };
}

namespace {

// Full match of a year from 2000 to 2099, a hyphen and a month from 01 to 12; a month of 00 or 13
// fails.
ARVENDO_STATIC_REGEX(reference_re, R"(20\d{2}-(0[1-9]|1[0-2]))")

const char* const SESSION_OVER = "Sessao encerrada.";
// These reasons travel inside ProtocolError. poll() replaces each one with REFUSED_REPLY, so the
// extension never receives the specific text.
const char* const LAUNCH_REFUSED = "Inicio nao pertence a tarefa ativa ou ja foi utilizado.";
const char* const OTHER_SESSION = "Outra tarefa ou sessao expirada.";
const char* const STOPPED_BY_BLOCK = "Integracao interrompida pelo bloqueio.";
const char* const UNKNOWN_STAGE = "Etapa nao reconhecida.";
const char* const HISTORY_OBSERVATION = "Historico nao produz observacao de segunda via.";
const char* const OBSERVATION_HELD = "Observacao ja recebida.";
const char* const ARM_REFUSED = "Pedido de PDF divergente.";
const char* const OUTCOME_REFUSED = "Resultado nao permitido.";
const char* const CONFIRM_EXIT = "Confirme a saida da sessao ao concluir a consulta.";
const char* const EXIT_OUT_OF_PLACE = "Confirmacao de saida fora de uma consulta concluida.";
const char* const REASON_UNKNOWN = "Motivo nao reconhecido.";
const char* const UC_MISMATCH_MISUSED = "Divergencia de UC nao representa ausencia nem sucesso.";
const char* const ACTION_REFUSED = "Acao nao permitida.";
const char* const EXIT_INVALID = "Confirmacao de saida invalida.";
const char* const DOWNLOAD_INELIGIBLE = "Download nao elegivel.";
const char* const DOWNLOAD_OUTSIDE = "Download fora desta sessao.";
const char* const DOWNLOAD_UNREQUESTED = "Download nao solicitado pelo executor.";
const char* const FILE_INELIGIBLE = "Arquivo local nao elegivel.";
const char* const LINK_REFUSED = "Atalho nao permitido.";
const char* const TOO_MANY_CANDIDATES = "Limite de candidatos atingido.";
const char* const PDF_HELD = "Um PDF ja foi recebido nesta tarefa.";

// Texts sent as CHROME_STATUS_EVENT events through events_ on the collecting thread.
const char* const CONNECTED_TEXT = "Chrome conectado. Executando a tarefa autorizada.";
const char* const FILLED_TEXT = "Dados preenchidos no Chrome. Confirme o acesso e baixe a fatura.";
const char* const BLOCKED_TEXT = "O portal exibiu bloqueio/desafio. Integracao encerrada; nenhum sucesso registrado.";

// Always throws. Callers use it as the body of a guard and rely on control never falling through.
[[noreturn]] void refuse(const char* reason) { throw ProtocolError(reason); }

// A JSON integer of 0 or more (a boolean or a float never counts).
std::optional<long long> non_negative(const Json& value) {
  // An unsigned value above LLONG_MAX gives nullopt instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    auto n = value.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(n);
    return std::nullopt;
  }
  // Negative integers such as -1 fail here, as do strings and null.
  if (value.is_number_integer() && value.get<long long>() >= 0) return value.get<long long>();
  return std::nullopt;
}

// A non-string never equals, so a missing or numeric field compares false instead of throwing.
bool text_equals(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Compared in constant time, so the ticket cannot be guessed a byte at a time.
bool same_secret(const Json& given, const std::string& expected) {
  // A non-string fails at once. The length test runs first, so CRYPTO_memcmp only ever compares
  // buffers of equal size.
  if (!given.is_string()) return false;
  const auto& text = given.get_ref<const std::string&>();
  return text.size() == expected.size() && CRYPTO_memcmp(text.data(), expected.data(), text.size()) == 0;
}

// Case-insensitive, so "a.PDF" passes. Names shorter than four characters fail before substr is
// called.
bool ends_with_pdf(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".pdf";
}

// The file Chrome says it downloaded: a local absolute path to an existing
// regular PDF of the reported size, reached without links or junctions.
fs::path eligible_file(const Json& filename, long long size) {
  // The text checks run before any file-system call, so a refused name never touches the disk.
  if (!filename.is_string()) refuse(FILE_INELIGIBLE);
  const auto& text = filename.get_ref<const std::string&>();
  // Refuses paths that start with two backslashes or two slashes.
  if (text.rfind("\\\\", 0) == 0 || text.rfind("//", 0) == 0) refuse(FILE_INELIGIBLE);
  // A colon is allowed only at index 1, as in a drive letter; "C:\a:b.pdf" is refused because of
  // its second colon.
  if (text.size() > 2 && text.find(':', 2) != std::string::npos) refuse(FILE_INELIGIBLE);
  if (!ends_with_pdf(text)) refuse(FILE_INELIGIBLE);
  fs::path path = path_from_utf8(text);
  if (!path.is_absolute()) refuse(FILE_INELIGIBLE);
  std::error_code error;
  // Any status error also refuses, as does anything that is not a regular file.
  if (!fs::is_regular_file(fs::status(path, error)) || error) refuse(FILE_INELIGIBLE);
  auto actual = fs::file_size(path, error);
  // The on-disk size must equal the reported size exactly; a size of 1000 against a reported 999
  // is refused.
  if (error || static_cast<long long>(actual) != size) refuse(FILE_INELIGIBLE);
  // Checks the file and then every ancestor. The loop stops when parent_path() returns the same
  // path, because from that point it would repeat forever.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (is_link_or_junction(at)) refuse(LINK_REFUSED);
    if (at == at.parent_path()) break;
  }
  return path;
}

}  // namespace

// ---- the listener: owns the pipe; shared with its thread, which may outlive the session ----

struct ChromeBridge::Listener {
  // One request between the two threads. The collecting thread claims it
  // before dispatching; the listener gives up only on a request nobody
  // claimed, so a request whose connection was dropped never changes the
  // session, and one that did is always answered.
  struct Slot {
    // Transitions are waiting to claimed (by poll), then to answered, or waiting to abandoned (by
    // await_reply). Both transitions out of waiting hold `mutex`, so exactly one of them wins.
    enum State { waiting, claimed, answered, abandoned };
    std::mutex mutex;
    std::condition_variable changed;
    State state = waiting;
    Json reply;
    // Set by Forget whenever serve() leaves, by any path. poll() waits on it so the next request
    // is not dispatched while this reply is still being written.
    Event sent;

    // Fails when the listener already abandoned the request; poll() then skips it without
    // dispatching.
    bool claim() {
      std::lock_guard lock(mutex);
      if (state != waiting) return false;
      state = claimed;
      return true;
    }
    // Notifies after releasing the lock, so the woken waiter can take the mutex at once.
    void answer(Json value) {
      {
        std::lock_guard lock(mutex);
        reply = std::move(value);
        state = answered;
      }
      changed.notify_all();
    }
  };
  // The slot is shared because either thread may be the last to touch it.
  struct Request {
    Json message;
    std::shared_ptr<Slot> slot;
  };

  Listener(const std::string& pipe, std::string key, BridgeTiming timing,
           std::function<bool(const Json&)> lose_request)
      : server(pipe),
        key(std::move(key)),
        timing(timing),
        lose_request(std::move(lose_request)),
        incoming(INCOMING_CAPACITY) {}
  // Wipes the listener's copy of the key; open() wipes its own copy separately.
  ~Listener() { wipe(key); }

  PipeServer server;
  std::string key;
  BridgeTiming timing;
  // The bridge's lose_request as it was when open() ran; later changes do not reach the listener.
  std::function<bool(const Json&)> lose_request;
  BlockingQueue<Request> incoming;
  Event closed;
  Event finished;
  std::mutex mutex;
  // stop() runs on another thread and reads this pointer under `mutex`, so serve() sets and clears
  // it only under that mutex.
  PipeConnection* connection = nullptr;  // the one being served, under `mutex`
  // Filled by wait_for_request() and consumed ahead of `incoming` by poll(); only the collecting
  // thread touches it.
  std::optional<Request> pending;         // taken early by wait_for_request; collecting thread only

  // `closed` is set first so that every loop sees it once woken. Interrupting accept and then the
  // current connection unblocks whichever call the listener is in.
  void stop() noexcept {
    closed.set();
    server.interrupt();
    std::lock_guard lock(mutex);
    if (connection != nullptr) connection->interrupt();
  }

  // `finished` is set only after the loop ends; close() waits on it.
  void run() {
    while (!closed.is_set()) {
      PipeConnection client;
      try {
        // Waits with no deadline; stop() ends the wait through server.interrupt().
        client = server.accept(PIPE_WAIT_FOREVER);
      } catch (...) {
        // Interrupted at close, or a system failure: never spin on it.
        closed.wait_for(std::chrono::milliseconds(50));
        continue;
      }
      // Each connection carries one request; any failure ends that connection and the loop accepts
      // the next one.
      try {
        serve(client);
      } catch (...) {
        // A failed proof, a system error, a broken message or a late reply
        // drops that connection only.
      }
    }
    finished.set();
  }

  void serve(PipeConnection& client) {
    {
      std::lock_guard lock(mutex);
      connection = &client;
    }
    auto slot = std::make_shared<Slot>();
    // Runs on every exit, including exceptions. It signals `sent`, clears `connection` under the
    // mutex, then closes the client.
    struct Forget {
      Listener& self;
      PipeConnection& client;
      Slot& slot;
      ~Forget() {
        slot.sent.set();
        {
          std::lock_guard lock(self.mutex);
          self.connection = nullptr;
        }
        client.close();
      }
    } forget{*this, client, *slot};
    // `closed` is checked again between blocking steps so that a closing session ends the exchange
    // early.
    if (closed.is_set()) return;
    // The key is proven before any message is read, so an unproven peer never reaches decode().
    prove_key_as_server(client, key, timing.key_proof_wait);
    if (closed.is_set()) return;
    // The read is bounded in size and time, and a malformed message throws, which drops only this
    // connection.
    Json message = decode(client.receive(MAX_MESSAGE, timing.first_message));
    if (lose_request && lose_request(message)) return;
    // A zero wait: when all INCOMING_CAPACITY (16) entries are full, the request is dropped
    // unanswered instead of blocking the listener.
    if (!incoming.put_for(Request{std::move(message), slot}, std::chrono::milliseconds(0))) return;
    // A false result means the request was never dispatched, or the session closed, so nothing is
    // sent.
    if (!await_reply(*slot)) return;
    client.send(encode(slot->reply), timing.reply_wait);
    // The reply has already been delivered and the state already changed, so a missing
    // acknowledgement is ignored.
    try {
      client.receive(MAX_MESSAGE, timing.ack_wait);  // {"received": true}
    } catch (const PipeError&) {
    }
  }

  // True once the reply is there; false when the session closes, or when the
  // request was not taken up in time (it is then never dispatched).
  bool await_reply(Slot& slot) {
    // The deadline is fixed once, so wake-ups on `changed` do not extend it.
    const auto end = std::chrono::steady_clock::now() + timing.reply_wait;
    std::unique_lock lock(slot.mutex);
    for (;;) {
      if (closed.is_set()) return false;
      if (slot.state == Slot::answered) return true;
      // Only an unclaimed request can be abandoned. Once claimed, the reply is awaited past the
      // deadline: with reply_wait 6000 ms, a claim at 5900 ms whose dispatch takes 300 ms still
      // gets its reply sent.
      if (slot.state == Slot::waiting && std::chrono::steady_clock::now() >= end) {
        slot.state = Slot::abandoned;
        return false;
      }
      // Short steps, so a closing session ends the wait.
      slot.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
};

// ---- ChromeBridge ----

ChromeBridge::ChromeBridge(Lease lease, EventSink events, bool continue_queue, BridgeTiming timing,
                           std::optional<fs::path> root)
    : lease(std::move(lease)),
      continue_queue(continue_queue),
      session(new_session_id()),
      launch_ticket(new_ticket()),
      started(utc_now()),
      events_(std::move(events)),
      timing_(timing),
      root_(root ? *root : bridge_root()) {
  // An empty sink is replaced with a no-op, so events_ can always be called.
  if (!events_) events_ = [](UiEvent) {};
}

ChromeBridge::~ChromeBridge() { close(); }

bool ChromeBridge::is_open() const { return listener_ != nullptr && !closing_; }

// The lock is taken before any pipe or file exists, so a second session fails before creating
// either.
void ChromeBridge::open() {
  fs::create_directories(root_);
  lock_.emplace(root_ / "active.lock", BRIDGE_BUSY);
  bool listening = false;
  try {
    // A fresh pipe name of 16 random hex digits and a 32-byte key for each session.
    std::string pipe = std::string(PIPE_PREFIX) + random_hex(16);
    std::string key = random_bytes(32);
    listener_ = std::make_shared<Listener>(pipe, key, timing_, lose_request);
    std::string descriptor = encode(session_descriptor(pipe, key));
    // The local key is wiped once the listener holds its own copy and the descriptor has been
    // encoded.
    wipe(key);
    save_secret(root_ / SESSION_FILE, descriptor);
    wipe(descriptor);
    // The thread keeps the listener alive on its own; close() does not wait
    // for it beyond a short grace, so it never holds the process.
    std::thread([listener = listener_] { listener->run(); }).detach();
    listening = true;
  } catch (...) {
    // If no thread was started, marking `finished` keeps close() from waiting its two seconds for
    // nothing.
    if (listener_ && !listening) listener_->finished.set();  // no thread to wait for
    close();
    throw;
  }
}

// closing_ is set first so dispatch refuses at once. A second call does nothing, because both the
// listener and the lock have been reset.
void ChromeBridge::close() noexcept {
  closing_ = true;
  if (listener_) {
    listener_->stop();
    // Waits at most two seconds; a thread still running afterwards keeps its own reference to the
    // listener.
    listener_->finished.wait_for(std::chrono::seconds(2));
    listener_.reset();
  }
  if (lock_) {
    std::error_code ignored;
    // The session file is removed, ignoring errors, before the lock is released, so a new session
    // never finds a stale descriptor while it holds the lock.
    fs::remove(root_ / SESSION_FILE, ignored);
    lock_->release();
    lock_.reset();
  }
}

void ChromeBridge::poll(const CheckCallback& check) {
  if (!listener_) return;
  for (;;) {
    // A request that wait_for_request() already took is handled before the queue, so it is not
    // lost.
    std::optional<Listener::Request> request = std::move(listener_->pending);
    listener_->pending.reset();
    if (!request) request = listener_->incoming.try_get();
    if (!request) return;
    // If `check` throws, the request has been taken but not claimed; the listener abandons it
    // after reply_wait.
    if (check) check();
    if (!request->slot->claim()) continue;  // its connection was dropped meanwhile
    last_request_at = Steady::now();
    Json reply;
    try {
      reply = dispatch(request->message);
    } catch (const ProtocolError&) {
      // Only refusals become a reply; any other exception leaves poll().
      reply = Json{{"ok", false}, {"error", REFUSED_REPLY}};
    }
    request->slot->answer(std::move(reply));
    // Bounded by sent_wait, so a stuck connection delays the next dispatch by at most that long.
    request->slot->sent.wait_for(timing_.sent_wait);
  }
}

// Without a listener it sleeps for the whole limit, so the caller's loop does not spin; with a
// pending request it returns at once.
void ChromeBridge::wait_for_request(std::chrono::milliseconds limit) {
  if (!listener_ || listener_->pending) {
    if (!listener_) std::this_thread::sleep_for(limit);
    return;
  }
  listener_->pending = listener_->incoming.get_for(limit);
}

void ChromeBridge::refuse_if_closing() const {
  // Refuses once close() has begun, or once wall-clock time since `started` exceeds session_limit
  // (1800 s by default).
  if (closing_ || utc_now() - started > timing_.session_limit) refuse(SESSION_OVER);
}

Json ChromeBridge::task_reply() {
  const Holder& holder = lease.holder();
  Json task{{"tenant", lease.tenant()},
            {"uc", lease.uc()},
            {"holder", {{"name", holder.name}, {"document", holder.document}, {"birth_date", holder.birth_date}}},
            {"competence", lease.competence()},
            {"mode", lease.mode()},
            {"automatic", automatic},
            {"continue_queue", continue_queue}};
  return Json{{"ok", true}, {"session", session}, {"task", std::move(task)}};
}

Json ChromeBridge::dispatch(const Json& message) {
  refuse_if_closing();
  if (!message.is_object()) refuse(ACTION_REFUSED);
  const Json op = message.value("op", Json());

  if (text_equals(op, "task") &&
      (has_exact_keys(message, {"id", "op", "version"}) || has_exact_keys(message, {"id", "op", "version", "launch"}))) {
    const bool launch = message.contains("launch");
    // Updated before any check that can refuse, so refused and outdated requests also count.
    last_task_at = Steady::now();
    // The launch ticket is compared in constant time and is usable only once.
    if (launch && (launch_used || !same_secret(message["launch"], launch_ticket))) refuse(LAUNCH_REFUSED);
    // On a version mismatch, only the first launch request schedules a relaunch after
    // relaunch_delay. The reply is a normal answer, not a refusal, so the extension sees
    // update_required.
    if (!text_equals(message["version"], build::VERSION)) {
      if (launch && !relaunch_requested) {
        relaunch_at = Steady::now() + timing_.relaunch_delay;
        relaunch_requested = true;
      }
      return Json{{"ok", false}, {"update_required", true}, {"error", UPDATE_REQUIRED_REPLY}};
    }
    // Once a PDF, an outcome or a block is recorded, task only answers "waiting"; it neither
    // consumes the ticket nor marks the session connected.
    if (pdf || outcome || blocked) return Json{{"ok", true}, {"waiting", true}};
    if (launch) launch_used = true;
    connected = true;
    // A successful task cancels any relaunch that was scheduled.
    relaunch_at.reset();
    events_(UiEvent{CHROME_STATUS_EVENT, std::string(CONNECTED_TEXT)});
    return task_reply();
  }

  if (!text_equals(message.value("session", Json()), session)) refuse(OTHER_SESSION);

  if (text_equals(op, "ping") && has_exact_keys(message, {"id", "op", "session"})) return Json{{"ok", true}};
  if (text_equals(op, "filled") && has_exact_keys(message, {"id", "op", "session"})) {
    events_(UiEvent{CHROME_STATUS_EVENT, std::string(FILLED_TEXT)});
    return Json{{"ok", true}};
  }
  if (text_equals(op, "blocked") && has_exact_keys(message, {"id", "op", "session"})) {
    blocked = true;
    events_(UiEvent{CHROME_STATUS_EVENT, std::string(BLOCKED_TEXT)});
    return Json{{"ok", false}, {"error", BLOCKED_REPLY}};
  }
  if (blocked) refuse(STOPPED_BY_BLOCK);

  // An unknown or non-string code is refused, and `stage` stays unchanged.
  if (text_equals(op, "stage") && has_exact_keys(message, {"id", "op", "session", "code"})) {
    const Json& code = message["code"];
    auto text = code.is_string() ? stage_text(code.get_ref<const std::string&>()) : std::nullopt;
    if (!text) refuse(UNKNOWN_STAGE);
    stage = code.get<std::string>();
    events_(UiEvent{CHROME_STATUS_EVENT, "Chrome: " + *text + "."});
    return Json{{"ok", true}};
  }

  // Allowed only in segunda-via mode. The payload is validated before the duplicate check, and
  // only the first valid observation is kept.
  if (text_equals(op, "observation") && has_exact_keys(message, {"id", "op", "session", "snapshot", "evidence"})) {
    if (lease.mode() != "segunda-via") refuse(HISTORY_OBSERVATION);
    Json snapshot = validate_observation(message["snapshot"], message["evidence"]);
    if (observation) refuse(OBSERVATION_HELD);
    observation.emplace(std::move(snapshot), message["evidence"]);
    return Json{{"ok", true}};
  }

  // Arming is allowed once. When the lease has a competence, the reference must equal it;
  // otherwise any reference that matches reference_re is accepted.
  if (text_equals(op, "arm") && has_exact_keys(message, {"id", "op", "session", "reference"})) {
    const Json& reference = message["reference"];
    if (armed || !reference.is_string() || !reference_re().full_match(reference.get_ref<const std::string&>()) ||
        (!lease.competence().empty() && reference.get_ref<const std::string&>() != lease.competence()))
      refuse(ARM_REFUSED);
    armed = utc_now();
    return Json{{"ok", true}};
  }

  if (text_equals(op, "outcome") && (has_exact_keys(message, {"id", "op", "outcome", "session"}) ||
                                     has_exact_keys(message, {"id", "op", "outcome", "session", "reason"}) ||
                                     has_exact_keys(message, {"id", "op", "outcome", "session", "session_closed"}) ||
                                     has_exact_keys(message, {"id", "op", "outcome", "session", "reason", "session_closed"}))) {
    const Json& result = message["outcome"];
    if (!text_equals(result, OUTCOME_CANCELLED) && !text_equals(result, OUTCOME_NOT_AVAILABLE) &&
        !text_equals(result, OUTCOME_TECHNICAL_FAILURE))
      refuse(OUTCOME_REFUSED);
    // A missing reason counts as "unknown", which is always an accepted reason.
    const Json reason = message.contains("reason") ? message["reason"] : Json("unknown");
    const bool item_reason = reason.is_string() && ITEM_FAILURES().count(reason.get<std::string>()) != 0;
    const bool item_failure = text_equals(result, OUTCOME_TECHNICAL_FAILURE) && item_reason;
    // not_available, and technical_failure with an item reason, must carry a boolean
    // session_closed; every other outcome must leave it out, so cancelled with session_closed is
    // refused.
    const bool needs_exit = text_equals(result, OUTCOME_NOT_AVAILABLE) || item_failure;
    if (needs_exit) {
      if (!message.contains("session_closed") || !message["session_closed"].is_boolean()) refuse(CONFIRM_EXIT);
    } else if (message.contains("session_closed")) {
      refuse(EXIT_OUT_OF_PLACE);
    }
    const bool fill_reason = reason.is_string() && fill_failure_message(reason.get_ref<const std::string&>());
    if (!fill_reason && !item_reason && !text_equals(reason, "unknown")) refuse(REASON_UNKNOWN);
    if (item_reason && !text_equals(result, OUTCOME_TECHNICAL_FAILURE)) refuse(UC_MISMATCH_MISUSED);
    // The state is written only after every check has passed, so a refused outcome leaves it
    // untouched.
    if (needs_exit) session_closed = message["session_closed"].get<bool>();
    failure_reason = reason.get<std::string>();
    outcome = result.get<std::string>();
    return Json{{"ok", true}};
  }

  // Any other operation is treated as a download; on any refusal `stage` becomes pdf_download
  // before the exception propagates.
  try {
    check_download(message);
  } catch (...) {
    // The download is the step that did not complete, whatever the page
    // reported after it (its sign-out comes before the record is sent).
    stage = "pdf_download";
    throw;
  }
  return Json{{"ok", true}};
}

void ChromeBridge::check_download(const Json& message) {
  if (!text_equals(message.value("op", Json()), "download") ||
      !has_exact_keys(message, {"id", "op", "session", "download", "session_closed"}))
    refuse(ACTION_REFUSED);
  if (!message["session_closed"].is_boolean()) refuse(EXIT_INVALID);

  const Json& record = message["download"];
  if (!has_exact_keys(record, {"id", "size", "state", "danger", "filename", "started_at", "source_origin"}))
    refuse(DOWNLOAD_INELIGIBLE);
  const auto download_id = non_negative(record["id"]);
  const auto size = non_negative(record["size"]);
  // Requires a non-negative id, a completed and safe state, the portal origin, and a size from 1
  // to MAX_PDF_BYTES.
  if (!download_id || !text_equals(record["state"], "complete") ||
      !(text_equals(record["danger"], "safe") || text_equals(record["danger"], "deepScannedSafe")) ||
      !text_equals(record["source_origin"], PORTAL_ORIGIN()) || !size || *size < 1 || *size > MAX_PDF_BYTES)
    refuse(DOWNLOAD_INELIGIBLE);

  const Json& started_text = record["started_at"];
  auto started_at = started_text.is_string() ? parse_iso8601(started_text.get_ref<const std::string&>()) : std::nullopt;
  const Instant now = utc_now();
  // The download must start no earlier than 1 s before the session began and no later than 10 s
  // after now.
  if (!started_at || *started_at < started - std::chrono::seconds(1) || *started_at > now + std::chrono::seconds(10))
    refuse(DOWNLOAD_OUTSIDE);
  // Refused unless `arm` came first; a start up to 1 s before the arm time is tolerated.
  if (!armed || *started_at < *armed - std::chrono::seconds(1)) refuse(DOWNLOAD_UNREQUESTED);

  // The file is checked on every report, including a repeated id, before any state changes.
  fs::path file = eligible_file(record["filename"], *size);

  // A repeated id is answered ok and changes nothing.
  if (offered.count(*download_id) != 0) return;
  if (offered.size() >= MAX_OFFERED) refuse(TOO_MANY_CANDIDATES);
  // The id is counted before the PDF_HELD check, so a second distinct download uses up one of the
  // MAX_OFFERED (20) slots and is then refused.
  offered.insert(*download_id);
  if (pdf) refuse(PDF_HELD);
  pdf = file;
  // session_closed comes from the same message as the accepted PDF.
  session_closed = message["session_closed"].get<bool>();
}

}  // namespace arvendo
