#pragma once
// The agent's end of the pipe for host tests: it publishes a session
// descriptor, proves the key like the bridge session does, and answers each
// request with what the test's handler gives (nothing: hold the connection
// without a reply; an exception: drop it).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "platform/pipe.h"
#include "platform/secret_store.h"

namespace arvendo::chrome_testing {

class FakeAgent {
 public:
  using Handler = std::function<std::optional<Json>(const Json&)>;

  FakeAgent(const std::filesystem::path& bridge_root, Handler handler)
      : pipe_(std::string(PIPE_PREFIX) + random_hex(16)), key_(random_bytes(32)), server_(pipe_),
        handler_(std::move(handler)) {
    save_secret(bridge_root / SESSION_FILE, encode(session_descriptor(pipe_, key_)));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeAgent() {
    server_.interrupt();
    thread_.join();
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& pipe() const { return pipe_; }
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Each request as the bytes that arrived on the pipe.
  std::vector<std::string> request_bytes() {
    std::lock_guard lock(mutex_);
    return request_bytes_;
  }
  int acknowledgements() {
    std::lock_guard lock(mutex_);
    return acks_;
  }

 private:
  void run() {
    while (true) {
      PipeConnection connection;
      try {
        connection = server_.accept(PIPE_WAIT_FOREVER);
      } catch (const PipeError&) {
        return;  // interrupted at the end of the test
      }
      try {
        prove_key_as_server(connection, key_, std::chrono::seconds(20));
        std::string bytes = connection.receive(MAX_MESSAGE, std::chrono::seconds(20));
        Json message = decode(bytes);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(message);
          request_bytes_.push_back(std::move(bytes));
        }
        std::optional<Json> reply = handler_(message);
        if (!reply) {
          // Until the host gives up and leaves (or the test ends).
          connection.receive(MAX_MESSAGE, PIPE_WAIT_FOREVER);
          continue;
        }
        connection.send(reply->is_string() ? reply->get<std::string>() : encode(*reply));
        Json ack = decode(connection.receive(MAX_MESSAGE, std::chrono::seconds(20)));
        if (ack == Json{{"received", true}}) {
          std::lock_guard lock(mutex_);
          ++acks_;
        }
      } catch (...) {
        // Dropped, as the bridge drops a connection it cannot serve.
      }
    }
  }

  std::string pipe_;
  std::string key_;
  PipeServer server_;
  Handler handler_;
  std::mutex mutex_;
  std::vector<Json> requests_;
  std::vector<std::string> request_bytes_;
  int acks_ = 0;
  std::thread thread_;
};

}  // namespace arvendo::chrome_testing
