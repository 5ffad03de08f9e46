/*
 * Sends HTTPS requests to the matrix through libcurl and turns each outcome into either a JSON
 * object or one of the module's error types. The operations at the end validate their input, build
 * a body and call _request or request, which go through exchange. exchange adds the headers,
 * including a bearer line when a scope is given, picks a time limit by path, and runs
 * Connections::perform on a pooled handle. The libcurl callbacks fill a Transfer with status,
 * headers and body. The current authorization is the state shared between calls: it is guarded by
 * mutex_, read once per exchange, and dropped when the matrix refuses it. download and probe reuse
 * perform but hand the body to a sink instead of buffering it.
 */
#include "matrix/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/settings.h"
#include "common/text.h"
#include "matrix/proxy.h"
#include "matrix/tls_trust.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "protocol/collector.h"
#include "protocol/observations.h"

namespace arvendo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appended to the message of every MatrixUnavailable raised through unavailable().
constexpr std::string_view RECONNECT_SUFFIX = " O lote tentara reconectar automaticamente.";
// Bound on uploaded_ids in both complete and archive_receipt.
constexpr size_t MAX_LEASE_UPLOADS = 12;
constexpr int MAX_ANSWER_DEPTH = MAX_JSON_DEPTH;
// give_back keeps at most this many handles; any extra handle is cleaned up instead of pooled.
constexpr size_t MAX_IDLE_HANDLES = 4;

// Called from the MatrixClient constructor before any handle exists; call_once lets clients be
// built from several threads without initialising libcurl twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Casts to unsigned char so that bytes above 0x7F are valid arguments to std::tolower.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A text made only of blanks gives ""; for example "  120\r\n" gives "120".
std::string trim_ascii(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(start, end - start + 1));
}

// The first `count` code points of a UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t count) {
  // Each outer step passes one lead byte and then every continuation byte (10xxxxxx) after it.
  // Example: "ação" with count 2 stops at i=3 and returns "aç" (3 bytes), so valid UTF-8 is never
  // cut inside a character.
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The retry_after of 0.0 marks this as a failure the matrix did not ask to pause for, which is
// what request() checks before repeating a GET.
[[noreturn]] void unavailable(const std::string& cause, std::string reason) {
  throw MatrixUnavailable(std::string(cause) + std::string(RECONNECT_SUFFIX), 0.0, std::move(reason));
}

// How a transfer through a proxy ended: the proxy's answer to CONNECT (0
// when it gave none).
struct ProxyEnding {
  // used is set by perform when a proxy was configured; connect_status is read from
  // CURLINFO_HTTP_CONNECTCODE.
  bool used = false;
  long connect_status = 0;
};

// A network failure (no complete status arrived) as its error class. When a
// proxy stood in the way, the failure names it.
[[noreturn]] void throw_network_failure(CURLcode code, bool idle_timeout, const ProxyEnding& proxy = {}) {
  // Proxy failures are checked first, so that a proxy that cannot be found or reached is not
  // reported as a fault of the matrix. Example: a proxy that answers CONNECT with 403 gives the
  // message with "(HTTP 403)" and reason "proxy".
  if (proxy.used) {
    if (code == CURLE_COULDNT_RESOLVE_PROXY) unavailable("Nao foi possivel localizar o proxy da rede (DNS).", "proxy");
    if (proxy.connect_status >= 300)
      unavailable("O proxy da rede recusou a conexao com a matriz (HTTP " + std::to_string(proxy.connect_status) + ").",
                  "proxy");
    if (code == CURLE_COULDNT_CONNECT) unavailable("Nao foi possivel conectar ao proxy da rede.", "proxy");
  }
  // This comes before the switch because an idle abort from on_progress reaches here as a callback
  // abort code; without this check it would fall to "network".
  if (idle_timeout || code == CURLE_OPERATION_TIMEDOUT) unavailable("A matriz demorou a responder.", "timeout");
  // Certificate failures and handshake failures raise MatrixTrustError directly instead of going
  // through unavailable(), so they carry no reconnect suffix.
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw MatrixTrustError("Certificado HTTPS da matriz nao validado. Confira data/hora e certificado.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      throw MatrixTrustError("Falha na negociacao HTTPS com a matriz. Conexao nao liberada.");
    case CURLE_COULDNT_RESOLVE_HOST:
      unavailable("Nao foi possivel localizar a matriz (DNS).", "dns");
    // Any other code ends here, including a callback abort that was not an idle time-out.
    default:
      unavailable("Conexao com a matriz interrompida.", "network");
  }
}

// Seconds of the pause a 429 asks for: Retry-After as seconds, else as an
// HTTP date, else 120; never below 120.
double rate_limit_pause(const std::optional<std::string>& header) {
  // Example: a header of " 300 " trims to "300" and parses fully, so 300 is returned. "abc" fails
  // strtod and is tried as a date; if that also fails, the delay stays at the minimum. A date in
  // the past gives a negative delay, which max() raises back to the minimum.
  double delay = MIN_RATE_LIMIT_PAUSE;
  if (header) {
    std::string text = trim_ascii(*header);
    char* end = nullptr;
    // An empty text becomes NAN so that the finiteness check fails; isfinite also rejects "inf"
    // and "nan", which strtod accepts.
    double seconds = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(seconds)) {
      delay = seconds;
    } else if (auto date = parse_http_date(text)) {
      delay = std::chrono::duration<double>(*date - utc_now()).count();
    }
  }
  return std::max(MIN_RATE_LIMIT_PAUSE, delay);
}

// State of one exchange, shared with libcurl's callbacks.
struct Transfer {
  // Lives on the caller's stack for one perform. The callbacks receive its address through the
  // *DATA options. sink, check and upload_progress point to functions owned by the caller, which
  // must outlive the transfer.
  CURL* handle = nullptr;
  // Response head of the final (non-1xx) answer.
  long status = 0;
  // Set only at the blank line that ends a head whose status is at least 200. Callers treat its
  // absence as a network failure, whatever the curl code.
  bool head_complete = false;
  std::optional<std::string> content_type;
  std::optional<std::string> retry_after;
  // Body.
  std::string body;
  bool over_limit = false;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::exception_ptr sink_error;
  // Read time-out: no byte moved for longer than `idle_limit`.
  std::chrono::milliseconds idle_limit{0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0, last_up = 0;
  bool idle_timeout = false;
  ProxyEnding proxy;
  // Asked at every progress report (about once a second even when nothing
  // moves); an exception from it ends the transfer and is rethrown.
  const std::function<void()>* check = nullptr;
  // Told the upload's own byte count as it grows (PDF uploads).
  const MatrixClient::UploadProgress* upload_progress = nullptr;
};

// libcurl calls this once for each header line, status lines included, and any return other than n
// aborts the transfer. Status parsing: for "HTTP/1.1 204 No Content" the first space is at 8, so
// the three characters after it give 204.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after a 100 Continue, for instance).
    t->status = 0;
    t->head_complete = false;
    t->content_type.reset();
    t->retry_after.reset();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) t->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  // After a 100 Continue the status is below 200, so head_complete stays false and the next status
  // line resets the fields.
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->head_complete = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower_ascii(trim_ascii(line.substr(0, colon)));
  std::string value = trim_ascii(line.substr(colon + 1));
  // When a header is repeated, its first occurrence is kept.
  if (name == "content-type" && !t->content_type) t->content_type = value;
  if (name == "retry-after" && !t->retry_after) t->retry_after = value;
  return n;
}

// Returning less than n makes libcurl stop with a write error. That is how error bodies are
// discarded. exchange looks at the status before the curl code, so the status still decides the
// error raised.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The body of an error status is never read, except the few bytes of a
  // lease conflict that say what changed.
  if (t->status == 409) {
    // A chunk that would pass 4096 bytes is dropped and ends the transfer, so conflict_reason sees
    // only what was kept.
    if (t->body.size() + n > 4096) return 0;
    t->body.append(data, n);
    return n;
  }
  if (t->status < 200 || t->status >= 300) return 0;
  // Exceptions from the sink must not cross libcurl's C frames. The exception is stored and the
  // transfer is aborted; download rethrows it.
  if (t->sink) {
    try {
      (*t->sink)(std::string_view(data, n));
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
    return n;
  }
  // over_limit lets exchange report an answer that is too large instead of the write error this
  // return causes.
  if (t->body.size() + n > MAX_MATRIX_ANSWER_BYTES) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// The arguments are, in order, the download total (unused), bytes downloaded, upload total and
// bytes uploaded. A non-zero return aborts the transfer, and the check's exception is stored like
// a sink error.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->check != nullptr && *t->check) {
    try {
      (*t->check)();
    } catch (...) {
      t->sink_error = std::current_exception();
      return 1;
    }
  }
  const auto now = Clock::now();
  // Compared with last_up before the update below, so the callback is told only when the upload
  // count has grown.
  if (up > t->last_up && t->upload_progress != nullptr && up_total > 0) {
    try {
      (*t->upload_progress)(static_cast<uint64_t>(up), static_cast<uint64_t>(up_total));
    } catch (...) {
      // Progress is only reported; it never ends the transfer.
    }
  }
  // Any change in either count resets the idle clock. Example: with an 8000 ms limit, a transfer
  // that moves no byte for more than 8000 ms sets idle_timeout, aborts, and becomes the "timeout"
  // failure.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->idle_limit) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

// If curl_slist_append fails it returns null and leaves the old list intact. Keeping `list`
// unchanged means the destructor still frees what was built.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

// The matrix's own word for a lease conflict: the "error" text of its answer
// when it is a short identifier, else nothing.
std::string conflict_reason(const std::string& body) {
  // Accepts only 1 to 64 characters from a to z or '_'. Example: {"error":"Expired"} gives ""
  // because of the capital letter, and a body that is not JSON also gives "".
  if (body.size() > 4096) return "";
  try {
    Json answer = parse_json_text(body, MAX_ANSWER_DEPTH);
    if (!answer.is_object() || !answer.value("error", Json()).is_string()) return "";
    std::string reason = answer["error"].get<std::string>();
    if (reason.empty() || reason.size() > 64 ||
        !std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      return "";
    return reason;
  } catch (const std::exception&) {
    return "";
  }
}

// A JSON text that nests too deeply gets a fixed message; any other parse error carries the
// parser's own text.
Json parse_answer(const std::string& body) {
  try {
    return parse_json_text(body, MAX_ANSWER_DEPTH);
  } catch (const JsonTextError& e) {
    if (e.too_deep()) throw ProtocolError("Resposta da matriz invalida.");
    throw ProtocolError(std::string("Resposta da matriz nao pode ser lida como JSON: ") + e.what() + ".");
  }
}

}  // namespace

// Idle libcurl handles: each keeps its connection alive for the next request.
struct MatrixClient::Connections {
  // mutex guards only `idle`; trust and proxy are read by every transfer.
  std::mutex mutex;
  std::vector<CURL*> idle;
  TlsTrust trust;
  // Chosen once, at the first request: a PAC script or automatic detection
  // can take a while, and every request goes to the same origin.
  std::once_flag proxy_chosen;
  // Empty means a direct connection.
  std::string proxy;

  explicit Connections(const std::string& extra_roots) : trust(extra_roots) {}

  ~Connections() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  // Takes the most recently returned handle. curl_easy_reset clears its options but keeps its open
  // connections, which is why handles are pooled at all. A new handle is created outside the lock.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle);
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw std::bad_alloc();
    return handle;
  }

  // Called by perform's guard on every exit, including exceptions from setup or from a callback.
  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < MAX_IDLE_HANDLES) {
      idle.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  // Runs one transfer on a pooled handle. `setup` adds the request's own options.
  CURLcode perform(Transfer& t, const std::string& url, std::chrono::milliseconds limit,
                   const std::function<void(CURL*)>& setup) {
    // The Return guard gives the handle back even if setup or curl_easy_perform throws.
    CURL* handle = take();
    struct Return {
      Connections* self;
      CURL* handle;
      ~Return() { self->give_back(handle); }
    } give_back_on_exit{this, handle};
    t.handle = handle;
    t.idle_limit = limit;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Only https is allowed and redirects are not followed, so a 3xx answer reaches exchange as a
    // status and ends in ProtocolError.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    trust.apply(handle);
    // Only the proxy chosen here is used (libcurl would read the variables
    // itself); "" is a direct connection. The proxy's own answer to CONNECT
    // stays out of the response head.
    std::call_once(proxy_chosen, [&] { proxy = matrix_proxy(url); });
    // The proxy is chosen from the URL of the first request and reused for every later path.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The same limit serves as the connect time-out and as the idle limit in on_progress. No total
    // time-out is set, so a slow but steady transfer can run for any length of time.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    setup(handle);
    // Reset just before perform, so that the time spent taking the handle and setting options is
    // not counted as idleness.
    t.last_activity = Clock::now();
    CURLcode code = curl_easy_perform(handle);
    t.proxy.used = !proxy.empty();
    if (t.proxy.used) curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &t.proxy.connect_status);
    // Nothing of this request (its bearer header included) stays on the handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    // Cleared because POSTFIELDS points into the caller's string, which no longer exists once
    // exchange returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    return code;
  }
};

// global_init runs before Connections builds TlsTrust, and before any handle is created.
MatrixClient::MatrixClient(std::optional<Authorization> authorization, MatrixClientOptions options)
    : options_(options), authorization_(std::move(authorization)) {
  global_init();
  connections_ = std::make_unique<Connections>(extra_ca_bundle());
}

MatrixClient::~MatrixClient() = default;

// Returns a copy taken under the lock, so the caller is not affected by later changes.
std::optional<Authorization> MatrixClient::authorization() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

void MatrixClient::set_authorization(std::optional<Authorization> authorization) {
  std::lock_guard lock(mutex_);
  authorization_ = std::move(authorization);
}

void MatrixClient::clear_authorization() { set_authorization(std::nullopt); }

// Example: a request used token X, and meanwhile token Y was installed. A 401 for X then compares
// Y with X, finds them different, and keeps Y. A request made without authorization clears
// whatever is current.
void MatrixClient::drop_authorization(const std::optional<Authorization>& used) {
  std::lock_guard lock(mutex_);
  // An authorization adopted while this request ran is not the one refused.
  if (!used || (authorization_ && authorization_->token() == used->token())) authorization_.reset();
}

// Goes through request(), so a failed GET may be repeated once; _request_once calls exchange
// directly and never repeats.
Json MatrixClient::_request(std::string_view method, std::string_view path, const RequestBody& body,
                            std::string_view scope, std::string_view request_id, std::string_view content_type) {
  return request(method, path, body, scope, request_id, content_type, nullptr);
}

Json MatrixClient::_request_once(std::string_view method, std::string_view path, const RequestBody& body,
                                 std::string_view scope, std::string_view request_id,
                                 std::string_view content_type) {
  return exchange(method, path, body, scope, request_id, content_type, nullptr);
}

// Example: GET /pending answers 503, which is MatrixUnavailable with retry_after 0. The client
// sleeps retry_pause and tries again, and a second failure propagates. A 429 carries a non-zero
// pause, and POSTs are never repeated.
Json MatrixClient::request(std::string_view method, std::string_view path, const RequestBody& body,
                           std::string_view scope, std::string_view request_id, std::string_view content_type,
                           std::optional<Authorization>* used) {
  try {
    return exchange(method, path, body, scope, request_id, content_type, used);
  } catch (const MatrixUnavailable& error) {
    // Only a read is repeated, and never against a pause the matrix asked for.
    if (method != "GET" || error.retry_after.value_or(0.0) != 0.0) throw;
  }
  std::this_thread::sleep_for(options_.retry_pause);
  return exchange(method, path, body, scope, request_id, content_type, used);
}

Json MatrixClient::exchange(std::string_view method, std::string_view path, const RequestBody& body,
                            std::string_view scope, std::string_view request_id, std::string_view content_type,
                            std::optional<Authorization>* used) {
  // The authorization is taken once; clearing it later affects later requests only.
  std::optional<Authorization> auth = authorization();
  // Set before anything can throw, so claim and heartbeat always parse the lease against the
  // authorization that was actually sent.
  if (used) *used = auth;

  CurlList headers;
  headers.add("Accept: application/json");
  // libcurl would otherwise wait for a 100 Continue before a large body.
  headers.add("Expect:");
  std::string bearer;
  // The destructor wipes the bearer line on every exit path, including throws from require or
  // perform.
  struct Wipe {
    std::string& secret;
    ~Wipe() { wipe(secret); }
  } wipe_bearer{bearer};
  // An empty scope means no bearer is sent, as in login and the release manifest. If require
  // fails, the authorization is dropped and AccessDenied is raised.
  if (!scope.empty()) {
    if (!auth) throw AccessDenied("Entre na matriz antes de continuar.");
    try {
      auth->require(scope);
    } catch (const ProtocolError&) {
      drop_authorization(auth);
      throw AccessDenied("Autorizacao expirada ou sem permissao. Entre novamente na matriz.");
    }
    bearer = "Authorization: Bearer " + auth->token();
    headers.add(bearer);
  }
  if (!request_id.empty()) headers.add("Idempotency-Key: " + identifier(request_id));

  std::string payload;
  // A monostate body sends nothing, a Json body is serialized into payload, and a string body (the
  // PDF bytes) is sent as it is. `sent` refers to one of them, and both outlive the synchronous
  // perform.
  const bool has_body = !std::holds_alternative<std::monostate>(body);
  if (const Json* map = std::get_if<Json>(&body)) payload = dump_json(*map, JSON_LINE);
  const std::string& sent = std::holds_alternative<std::string>(body) ? std::get<std::string>(body) : payload;
  // Only a body has a type; libcurl would add a form type to any POST.
  headers.add(has_body ? "Content-Type: " + std::string(content_type) : std::string("Content-Type:"));

  const std::string prefix = std::string(API_PREFIX) + "/";
  const std::string url = matrix_url(std::string(API_PREFIX) + std::string(path), prefix);
  // Completing a lease and reading pending work have their own time limits; every other path uses
  // options_.timeout.
  const auto limit = path == "/leases/complete" ? options_.complete_timeout
                     : path == "/pending"       ? options_.pending_timeout
                                                : options_.timeout;

  Transfer t;
  // Progress is reported only for PDF uploads, and only when a callback is installed.
  if (content_type == "application/pdf" && upload_progress_) t.upload_progress = &upload_progress_;
  const std::string user_agent = std::string("Arvendo/") + build::VERSION;
  const std::string verb(method);
  // The setup lambda captures headers, the user agent and the body by reference; this is valid
  // only because perform finishes before exchange continues.
  CURLcode code = connections_->perform(t, url, limit, [&](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    if (verb == "GET") {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // libcurl silently sends a request again when a reused connection turns
      // out closed before any answer byte; a POST must go out exactly once per
      // attempt, so it always opens its own connection.
      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
      // Verbs other than GET and POST keep the POST body handling and only rename the method.
      if (verb != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, sent.data());
    }
  });

  // Status comes before the curl code: an error body refused by on_body gives a write error, yet a
  // 503 still becomes MatrixUnavailable "server" because its head was complete.
  if (!t.head_complete) throw_network_failure(code, t.idle_timeout, t.proxy);
  const long status = t.status;
  if (status < 200 || status >= 300) {
    // Matches upload paths of the form "/leases/<id>/pdf?fence=<n>" built by upload_pdf.
    if (path.substr(0, 8) == "/leases/" && path.find("/pdf?") != std::string_view::npos &&
        (status == 400 || status == 413 || status == 422))
      throw PDFRejected(
          "A matriz recusou o PDF: arquivo invalido, UC ou referencia diferente da tarefa. O original foi "
          "preservado; nenhum sucesso foi registrado.");
    // The authorization this request used is dropped; one adopted meanwhile survives, as
    // drop_authorization shows.
    if (status == 401 || status == 403 || status == 426) {
      drop_authorization(auth);
      throw AccessDenied("A matriz recusou o acesso. Confira a autorizacao e a versao.");
    }
    if (status == 409) throw LeaseConflict("A reserva mudou. Nao continuar esta coleta.", conflict_reason(t.body));
    if (status == 429)
      throw MatrixUnavailable("A matriz pediu intervalo. O lote retomara automaticamente.",
                              rate_limit_pause(t.retry_after), "rate_limit");
    if (status >= 500)
      throw MatrixUnavailable("Matriz temporariamente indisponivel (HTTP " + std::to_string(status) + ").", 0.0,
                              "server");
    throw ProtocolError("A matriz recusou a operacao (HTTP " + std::to_string(status) + ").");
  }
  // Checked before the curl code because the refusal in on_body also produces a write error.
  if (t.over_limit) throw ProtocolError("Resposta da matriz excede o limite.");
  if (code != CURLE_OK) throw_network_failure(code, t.idle_timeout, t.proxy);

  // An empty 204 is the only answer accepted without a JSON content type.
  if (status == 204 && t.body.empty()) return Json::object();
  // Example: "Application/JSON; charset=utf-8" becomes "application/json". A missing header counts
  // as text/plain and is refused.
  std::string media_type = t.content_type ? lower_ascii(trim_ascii(t.content_type->substr(0, t.content_type->find(';'))))
                                          : std::string("text/plain");
  if (media_type != "application/json") throw ProtocolError("Resposta da matriz nao e JSON.");
  Json answer = parse_answer(t.body);
  if (!answer.is_object()) throw ProtocolError("Resposta da matriz invalida.");
  return answer;
}

// The URL is built with "/releases/" as the prefix argument of matrix_url. The body streams to the
// sink without a size limit, and a sink or check exception takes precedence over every other
// failure.
void MatrixClient::download(std::string_view path, const std::function<void(std::string_view)>& sink,
                            const std::function<void()>& check) {
  const std::string url = matrix_url(path, std::string(API_PREFIX) + "/releases/");
  Transfer t;
  t.sink = &sink;
  t.check = &check;
  CURLcode code = connections_->perform(t, url, options_.download_timeout,
                                        [](CURL* handle) { curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L); });
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (!t.head_complete) throw_network_failure(code, t.idle_timeout, t.proxy);
  // Any non-2xx status, 4xx included, is reported as MatrixUnavailable with reason "server".
  if (t.status < 200 || t.status >= 300)
    throw MatrixUnavailable("A matriz recusou o download (HTTP " + std::to_string(t.status) + ").", 0.0, "server");
  if (code != CURLE_OK) throw_network_failure(code, t.idle_timeout, t.proxy);
}

// Returns any complete status, error statuses included, because the body goes to a discarding sink
// and on_body refuses only its bytes.
long MatrixClient::probe(std::string_view path, std::string_view user_agent, std::chrono::milliseconds timeout) {
  const std::string url = matrix_url(path);
  const std::string agent(user_agent);
  // No Accept line either: the request carries the host and the user agent only.
  CurlList headers;
  headers.add("Accept:");
  const std::function<void(std::string_view)> discard = [](std::string_view) {};
  Transfer t;
  t.sink = &discard;
  CURLcode code = connections_->perform(t, url, timeout, [&](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  });
  if (t.head_complete) return t.status;
  // Garbage instead of a status line (libcurl refuses it as HTTP/0.9).
  if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL)
    throw ProtocolError("Resposta da matriz invalida.");
  // throw_network_failure is [[noreturn]], so this path needs no return value.
  throw_network_failure(code, t.idle_timeout, t.proxy);
}

// ---- operations ----

Json MatrixClient::begin_login(std::string_view tenant, std::string_view device_name) {
  // An empty tenant is sent as "". The device name is cut to 80 code points, never inside a
  // character.
  std::string checked = tenant.empty() ? std::string() : identifier(tenant);
  Json body{{"tenant", checked}, {"device_name", utf8_prefix(device_name, 80)}, {"version", build::VERSION}};
  return _request("POST", "/device/authorize", body);
}

// Returns false while the matrix answers authorization_pending. Otherwise the answer is parsed and
// installed; a parse failure propagates and leaves the previous authorization in place.
bool MatrixClient::poll_login(const Json& device_code) {
  if (!device_code.is_string() || utf8_length(device_code.get_ref<const std::string&>()) > 256)
    throw ProtocolError("Codigo de acesso invalido.");
  Json answer = _request("POST", "/device/token", Json{{"device_code", device_code}});
  if (answer.contains("status") && answer["status"] == "authorization_pending") return false;
  Authorization parsed = Authorization::parse(answer);
  set_authorization(std::move(parsed));
  return true;
}

Json MatrixClient::status() { return _request("GET", "/me", {}, "queue:read"); }

// The new authorization is returned, not installed; the caller decides whether to adopt it.
Authorization MatrixClient::switch_tenant(std::string_view tenant) {
  if (!is_tenant(tenant)) throw ProtocolError("Contratante invalido.");
  Json answer = _request("POST", "/device/switch", Json{{"tenant", tenant}}, "queue:read");
  Authorization parsed = Authorization::parse(answer);
  if (parsed.tenant() != tenant) throw ProtocolError("Autorizacao de outro contratante.");
  return parsed;
}

Json MatrixClient::pending() { return _request("GET", "/pending", {}, "queue:read"); }

// Uses request() with POST, so it is never repeated. A missing or null "lease" means there is no
// work and gives nullopt.
std::optional<Lease> MatrixClient::claim(std::string_view request_id, std::string_view job_id) {
  Json body = Json::object();
  if (!job_id.empty()) body["job_id"] = identifier(job_id);
  std::optional<Authorization> used;
  Json answer = request("POST", "/leases", body, "queue:execute", request_id, "application/json", &used);
  auto lease = answer.find("lease");
  if (lease == answer.end() || lease->is_null()) return std::nullopt;
  return Lease::parse(*lease, *used);
}

// Only the tenant is compared; the current authorization is returned as a copy.
Authorization MatrixClient::lease_authorization(const Lease& lease) const {
  std::optional<Authorization> auth = authorization();
  if (!auth || auth->tenant() != lease.tenant()) throw AccessDenied("Reserva pertence a outra autorizacao.");
  return *auth;
}

// The lease's expiry must be strictly later than now.
void MatrixClient::check_lease(const Lease& lease) const {
  lease_authorization(lease);
  if (!(lease.expires_at() > utc_now())) throw AccessDenied("Reserva expirada. Nao enviar resultado antigo.");
}

// Only fields other than receipt, uc, holder and mode may change on renewal. A missing "lease" is
// passed to Lease::parse as an empty object.
Lease MatrixClient::heartbeat(const Lease& lease) {
  check_lease(lease);
  std::optional<Authorization> used;
  Json answer = request("POST", "/leases/heartbeat", lease.receipt(), "queue:execute", "", "application/json", &used);
  auto found = answer.find("lease");
  Lease renewed = Lease::parse(found == answer.end() ? Json::object() : *found, *used);
  if (renewed.receipt() != lease.receipt() || renewed.uc() != lease.uc() ||
      renewed.holder().to_json() != lease.holder().to_json() || renewed.mode() != lease.mode())
    throw ProtocolError("A matriz trocou os dados da reserva durante a renovacao.");
  return renewed;
}

Json MatrixClient::observe_second_copy(const Lease& lease, const Json& observation, const Json& evidence,
                                       std::string_view request_id) {
  check_lease(lease);
  if (lease.mode() != "segunda-via") throw ProtocolError("Historico nao produz observacao de segunda via.");
  Json snapshot = validate_observation(observation, evidence);
  Json body = lease.receipt();
  body["segunda_via_observacao"] = std::move(snapshot);
  body["evidence"] = evidence;
  return _request("POST", "/leases/observations", body, "queue:execute", request_id);
}

// Both paths are resolved first. inside() requires every spool component to be a prefix of the PDF
// path with at least one component left. Example: spool /w/s with pdf /w/s/a.pdf passes, while pdf
// equal to /w/s fails. The extension check is case-insensitive, so ".PDF" is accepted.
Json MatrixClient::upload_pdf(const Lease& lease, const fs::path& pdf, const fs::path& spool) {
  check_lease(lease);
  // Missing files fail here as file-system errors.
  const fs::path real_spool = fs::canonical(spool);
  const fs::path real_pdf = fs::canonical(pdf);
  auto inside = [&] {
    auto [spool_end, pdf_at] = std::mismatch(real_spool.begin(), real_spool.end(), real_pdf.begin(), real_pdf.end());
    return spool_end == real_spool.end() && pdf_at != real_pdf.end();
  };
  const bool no_link_between = stays_inside(spool, pdf) || stays_inside(real_spool, pdf);
  if (!inside() || !no_link_between || !fs::is_regular_file(real_pdf) ||
      lower_ascii(utf8_from_path(real_pdf.extension())) != ".pdf")
    throw ProtocolError("Arquivo fora da pasta de trabalho autorizada.");

  // Reading one byte past the limit detects an oversized file without reading all of it.
  std::string bytes = read_whole_file(real_pdf, static_cast<size_t>(MAX_PDF_BYTES) + 1);
  if (bytes.size() > static_cast<size_t>(MAX_PDF_BYTES) || bytes.substr(0, 5) != "%PDF-")
    throw ProtocolError("PDF invalido ou maior que 25 MB.");

  // The idempotency key is the SHA-256 of the bytes, so sending the same file again repeats the
  // same key. The path carries the lease's fence.
  const std::string path = "/leases/" + identifier(lease.lease_id()) + "/pdf?fence=" + std::to_string(lease.fence());
  const std::string key = sha256_hex(bytes);
  return _request("POST", path, RequestBody(std::move(bytes)), "pdf:upload", key, "application/pdf");
}

Json MatrixClient::complete(const Lease& lease, std::string_view outcome, const std::vector<std::string>& uploaded_ids,
                            std::string_view request_id, std::string_view collection_method) {
  // Only the tenant is checked here, not the expiry, unlike heartbeat and uploads.
  lease_authorization(lease);
  if (collection_method != "automated_browser" && collection_method != "user_selected_pdf")
    throw ProtocolError("Origem da coleta invalida.");
  const bool assisted = collection_method == "user_selected_pdf";
  // The assisted method is allowed for a single tenant and only with the outcomes cancelled or
  // downloaded.
  if (assisted && !(lease.tenant() == "VORELIA" && (outcome == "cancelled" || outcome == "downloaded")))
    throw ProtocolError("Resultado nao permitido no piloto assistido.");
  if (!is_outcome(outcome))
    throw ProtocolError("Resultado de coleta invalido.");
  if (outcome == "downloaded" && uploaded_ids.empty()) throw ProtocolError("Nao registrar download sem recibo da matriz.");
  if (uploaded_ids.size() > MAX_LEASE_UPLOADS) throw ProtocolError("Limite de PDFs excedido.");
  Json body = lease.receipt();
  if (assisted) body["collection_method"] = collection_method;
  body["outcome"] = outcome;
  Json ids = Json::array();
  for (const auto& id : uploaded_ids) ids.push_back(identifier(id));
  body["uploaded_ids"] = std::move(ids);
  return _request("POST", "/leases/complete", body, "queue:execute", request_id);
}

Json MatrixClient::refresh_registry(std::string_view unit_id, std::string_view request_id) {
  const std::string path = "/units/" + identifier(unit_id) + "/registry-refresh";
  return _request("POST", path, Json{{"refresh", true}}, "registry:refresh", request_id);
}

// is() compares the type first, so a string "true" or a number cannot stand in for true.
// uploaded_ids must come back in the same order as sent.
Json MatrixClient::archive_receipt(const Lease& lease, const std::vector<std::string>& uploaded_ids) {
  lease_authorization(lease);
  if (uploaded_ids.empty() || uploaded_ids.size() > MAX_LEASE_UPLOADS)
    throw ProtocolError("Recibos de PDF ausentes ou invalidos.");
  Json ids = Json::array();
  for (const auto& id : uploaded_ids) ids.push_back(identifier(id));
  Json body = lease.receipt();
  body["uploaded_ids"] = ids;
  Json answer = _request("POST", "/leases/archive-receipt", body, "queue:read");
  auto is = [&](const char* key, const Json& expected) {
    auto it = answer.find(key);
    return it != answer.end() && it->type() == expected.type() && *it == expected;
  };
  if (!is("archive_verified", true) || !is("accepted", true) || !is("downloaded", true) || !is("status", "done") ||
      !is("job_id", lease.job_id()) || !is("uploaded_ids", ids))
    throw ProtocolError("A matriz nao comprovou o arquivamento do PDF pendente.");
  return answer;
}

// With no authorization, nothing is sent. Otherwise the Clear guard clears the local authorization
// even if the revoke request throws.
void MatrixClient::logout() {
  if (!authorization()) return;
  struct Clear {
    MatrixClient* self;
    ~Clear() { self->clear_authorization(); }
  } clear_on_exit{this};
  _request("POST", "/device/revoke-self", Json::object(), "queue:read");
}

// No scope is given, so no bearer is sent, and as a GET it may be repeated once.
Json MatrixClient::release_manifest() { return _request("GET", "/releases/manifest.json"); }

}  // namespace arvendo
