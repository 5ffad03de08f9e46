#include "server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace arvendo::sim {
namespace {

// Returns the callback the SSLServer runs on its new SSL_CTX, requiring TLS 1.2 or newer. It
// captures raw pointers, so the Certificate must still be alive when the callback runs. It
// succeeds only if the certificate and the key both load and the key matches the certificate.
std::function<bool(SSL_CTX&)> ssl_setup(const Certificate& certificate) {
  X509* cert = certificate.cert.get();
  EVP_PKEY* key = certificate.key.get();
  return [cert, key](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    return SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  };
}

}  // namespace

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

// Parameters after ';' are cut, then spaces are removed and letters lower-cased, so
// "Application/JSON; charset=utf-8" gives "application/json". Without a ';', find returns npos and
// the whole value is kept.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

SimServer::SimServer(const Certificate& certificate, SimState& state, FaultTable& faults)
    : server_(ssl_setup(certificate)), state_(state), faults_(faults) {
  // is_valid is false when the ssl_setup callback reported failure.
  if (!server_.is_valid()) throw std::runtime_error("TLS server set-up failed");
  // Slow-answer faults hold a thread each; keep plenty.
  server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_.set_tcp_nodelay(true);  // small answers must not wait for delayed ACKs
  server_.set_keep_alive_timeout(2);
  // With the default 26214400-byte PDF limit, bodies up to 27262976 bytes are accepted, leaving 1
  // MiB above the PDF size for the rest of the request.
  server_.set_payload_max_length(static_cast<size_t>(state.settings.max_pdf_bytes) + 1024 * 1024);
  // An exception escaping a handler becomes a 500 JSON answer carrying its what() text; anything
  // not derived from std::exception keeps "internal error".
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_json(res, 500, {{"error", what}});
  });
}

// Stops the listener before the members, and the state and fault references it uses, go away.
SimServer::~SimServer() { stop(); }

void SimServer::get(const std::string& pattern, Handler handler) { server_.Get(pattern, wrap(std::move(handler))); }
void SimServer::post(const std::string& pattern, Handler handler) { server_.Post(pattern, wrap(std::move(handler))); }
void SimServer::put(const std::string& pattern, Handler handler) { server_.Put(pattern, wrap(std::move(handler))); }
void SimServer::del(const std::string& pattern, Handler handler) { server_.Delete(pattern, wrap(std::move(handler))); }
void SimServer::get_plain(const std::string& pattern, Handler handler) { server_.Get(pattern, std::move(handler)); }
void SimServer::post_plain(const std::string& pattern, Handler handler) { server_.Post(pattern, std::move(handler)); }
void SimServer::put_plain(const std::string& pattern, Handler handler) { server_.Put(pattern, std::move(handler)); }
void SimServer::delete_plain(const std::string& pattern, Handler handler) {
  server_.Delete(pattern, std::move(handler));
}

int SimServer::bind(int port) {
  // For port 0, bind_to_any_port returns the chosen port or -1; a fixed port gives itself on
  // success and -1 on failure, so any value <= 0 is an error.
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  origin_ = "https://127.0.0.1:" + std::to_string(bound);
  return bound;
}

void SimServer::run() { server_.listen_after_bind(); }

void SimServer::stop() {
  if (server_.is_running()) server_.stop();
}

SimServer::Handler SimServer::wrap(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Json applied = nullptr;
    bool answered = false;
    auto fault = faults_.take(req.method, req.path);
    if (fault) {
      // The fault kind goes into the log record; applied stays null when no fault matched.
      applied = fault->to_json()["kind"];
      answered = apply(*fault, req, res);
    }
    if (!answered) {
      handler(req, res);
      // The request took effect; only its answer is late.
      if (fault && fault->kind == FaultKind::delay && fault->after) state_.wait_stop(fault->delay_ms);
      // The real answer, sent a few bytes at a time with a pause before each.
      if (fault && fault->kind == FaultKind::trickle) {
        // The body moves into a shared_ptr because the provider lambda runs after this function
        // returns. Content-Type is erased because set_content_provider sets it again. A step of at
        // least 1 keeps a size of 0 from writing nothing forever. Example: a 100-byte body with
        // size 10 and delay 50 takes ten writes, about 500 ms.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        const size_t step = std::max<size_t>(fault->size, 1);
        const int pause = fault->delay_ms;
        res.set_content_provider(body->size(), type.c_str(),
                                 [this, body, step, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                   state_.wait_stop(pause);
                                   return sink.write(body->data() + offset, std::min(step, length));
                                 });
      }
      // The patch is merged only when the handler's body parses as a JSON object; any other body
      // is left unchanged, but the log still records "patch".
      if (auto patch = faults_.take_patch(req.method, req.path)) {
        auto body = parse_json(res.body);
        if (body && body->is_object()) {
          body->merge_patch(patch->patch);
          res.set_content(dump_json(*body), "application/json");
        }
        applied = "patch";
      }
    }
    // Every wrapped request is logged, including those answered entirely by a fault.
    Json record;
    record["at"] = format_iso8601(utc_now());
    record["method"] = req.method;
    record["path"] = req.path;
    auto q = req.target.find('?');
    record["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    record["status"] = res.status;
    record["fault"] = applied;
    // The bearer token itself is never recorded.
    record["authorization"] = req.has_header("Authorization");
    record["idempotency_key"] = req.get_header_value("Idempotency-Key");
    record["user_agent"] = req.get_header_value("User-Agent");
    record["accept"] = req.get_header_value("Accept");
    record["content_type"] = req.get_header_value("Content-Type");
    record["body_size"] = req.body.size();
    // The state mutex is taken only for this append, so none of the waits above hold it.
    std::lock_guard lock(state_.mutex);
    state_.log_request(std::move(record));
  };
}

// Returns true when the fault produced the whole answer.
bool SimServer::apply(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
  switch (fault.kind) {
    case FaultKind::status:
      res.status = fault.status;
      for (const auto& [name, value] : fault.headers.items()) res.set_header(name.c_str(), value.get<std::string>());
      // Without a configured body, the answer is {"error": "fault"}.
      res.set_content(fault.body.value_or(R"({"error": "fault"})"), "application/json");
      return true;
    case FaultKind::delay:
      // Delays taken before the handler end early when the simulator is stopping.
      if (!fault.after) state_.wait_stop(fault.delay_ms);
      return false;
    case FaultKind::redirect:
      res.status = fault.status;
      // An empty location sends the client to this site's own root.
      res.set_header("Location", fault.location.empty() ? origin_ + "/" : fault.location);
      return true;
    case FaultKind::content_type:
      res.status = 200;
      res.set_content("<!doctype html><html><body><h1>Manutencao programada</h1></body></html>", "text/html");
      return true;
    case FaultKind::oversized: {
      res.status = 200;
      std::string body;
      // The body is exactly fault.size bytes. The JSON frame has 11 characters, so a size of 20
      // gives 9 'a's. Sizes under 12 are filled with spaces instead.
      if (fault.size >= 12) {
        body = "{\"pad\": \"" + std::string(fault.size - 11, 'a') + "\"}";
      } else {
        body.assign(fault.size, ' ');
      }
      res.set_content(std::move(body), "application/json");
      return true;
    }
    case FaultKind::empty:
      res.status = 200;
      res.set_content("", "application/json");
      return true;
    case FaultKind::no_content:
      res.status = 204;
      res.body.clear();
      return true;
    case FaultKind::drop: {
      // Close the connection before any byte of an answer: the client sees
      // the connection end where it waits for a status line.
      if (req.ssl != nullptr) {
        int fd = SSL_get_fd(req.ssl);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      // The connection is already closed, so 500 serves only as the status recorded in the request
      // log.
      res.status = 500;
      return true;
    }
    case FaultKind::patch:
    case FaultKind::trickle:  // applied to the real answer once it is made
      return false;
    case FaultKind::hold:
      // Blocks until the fault is released or the simulator stops; the real handler then answers
      // as usual.
      faults_.wait_released(fault.id, [this] { return state_.stopping(); });
      return false;
  }
  return false;
}

}  // namespace arvendo::sim
