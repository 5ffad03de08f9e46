#pragma once
// The native host: what Chrome starts for each connection of the companion
// extension. It answers host_info and setup_check itself and relays every
// other request, unchanged, to the agent's bridge session over a fresh,
// key-proven pipe connection named by session.dpapi. It keeps no state
// between requests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "chrome/native_protocol.h"
#include "common/json.h"
#include "platform/pipe.h"

namespace arvendo {

inline constexpr const char* HOST_INFO_INVALID = "Verificacao do componente invalida.";
inline constexpr const char* SETUP_CHECK_INVALID = "Verificacao da extensao invalida.";
inline constexpr const char* APP_TIMEOUT = "Aplicativo nao respondeu.";
inline constexpr int MAX_REQUEST_ID = 2147483647;

// The error replies: error_code and the text the extension shows.
inline constexpr const char* APP_TIMEOUT_CODE = "app_timeout";
inline constexpr const char* APP_TIMEOUT_TEXT =
    "O aplicativo nao respondeu a conexao local. Pare o lote e inicie novamente; os PDFs foram preservados.";
inline constexpr const char* SESSION_UNAVAILABLE_CODE = "session_unavailable";
inline constexpr const char* SESSION_UNAVAILABLE_TEXT =
    "A sessao local terminou antes da conexao. Inicie a coleta pelo aplicativo.";
inline constexpr const char* LOCAL_CONNECTION_FAILED_CODE = "local_connection_failed";

// Limits of one relayed request; tests shrink them.
struct HostTiming {
  PipeWait busy_wait{5000};   // the agent serves one connection at a time
  PipeWait proof_wait{5000};  // each step of the key proof
  PipeWait reply_wait{8000};  // the agent's reply to the request
};

// The agent did not answer in time.
class AppTimeout : public std::runtime_error {
 public:
  AppTimeout() : std::runtime_error(APP_TIMEOUT) {}
};

// No session to relay to: no descriptor (for anything but a task).
class SessionUnavailable : public std::runtime_error {
 public:
  SessionUnavailable() : std::runtime_error("no bridge session") {}
};

// Answers one request and gives the reply (its id is set by serve).
// `message` is the decoded request and `bytes` the encoded form it arrived
// in, which is what a relayed request sends on. `root` is the bridge root
// (bridge_root() when not given).
Json local_request(const Json& message, std::string_view bytes, const HostTiming& timing = {},
                   const std::optional<std::filesystem::path>& root = std::nullopt);

using RequestHandler = std::function<Json(const Json& message, std::string_view bytes)>;

// The request loop over Chrome's frames; gives the exit status: 0 at the end
// of the input, 1 after a broken frame, an invalid id or a failed write, 2
// for a foreign origin (nothing is read then).
int serve(const std::string& origin, std::istream& source, std::ostream& target,
          const RequestHandler& request = [](const Json& message, std::string_view bytes) {
            return local_request(message, bytes);
          });

// The reply for a failed request: {"ok": false, "error_code", "error"}.
Json failure_reply(const std::exception_ptr& failure);

}  // namespace arvendo
