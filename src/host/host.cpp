#include "host/host.h"

#include <filesystem>
#include <istream>
#include <ostream>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

bool has_text(const Json& message, const char* key) {
  auto found = message.find(key);
  return found != message.end() && found->is_string();
}

Json host_info(const Json& message) {
  if (!has_exact_keys(message, {"id", "op", "nonce"}) || !has_text(message, "nonce") ||
      !is_lower_hex(message["nonce"].get_ref<const std::string&>(), 64)) {
    throw ProtocolError(HOST_INFO_INVALID);
  }
  return Json{{"ok", true}, {"nonce", message["nonce"]}, {"version", build::VERSION}, {"protocol", 1}};
}

Json setup_check(const Json& message, const fs::path& root) {
  if (!has_exact_keys(message, {"id", "op", "nonce", "version"}) || !has_text(message, "nonce") ||
      !is_lower_hex(message["nonce"].get_ref<const std::string&>(), 64) || !has_text(message, "version") ||
      message["version"] != build::VERSION) {
    throw ProtocolError(SETUP_CHECK_INVALID);
  }
  const std::string nonce = message["nonce"].get<std::string>();
  write_setup_receipt(root, nonce, build::VERSION);
  return setup_receipt(nonce, build::VERSION);
}

// The failures after which a task without a launch ticket simply waits: the
// session is not (or no longer) listening.
bool session_gone(const PipeError& error) {
  switch (error.failure()) {
    case PipeFailure::not_found:
    case PipeFailure::busy:
    case PipeFailure::closed:
      return true;
    default:
      break;
  }
  switch (error.os_code()) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 109:  // ERROR_BROKEN_PIPE
    case 231:  // ERROR_PIPE_BUSY
    case 232:  // ERROR_NO_DATA
    case 233:  // ERROR_PIPE_NOT_CONNECTED
      return true;
    default:
      return false;
  }
}

Json waiting() { return Json{{"ok", true}, {"waiting", true}}; }

Json exchange(const SessionDescriptor& descriptor, std::string_view bytes, const HostTiming& timing) {
  std::string key = descriptor_key(descriptor);
  PipeConnection connection = connect_pipe(descriptor.pipe, timing.busy_wait);
  try {
    prove_key_as_client(connection, key, timing.proof_wait);
  } catch (const PipeError& error) {
    wipe(key);
    // An agent that stopped answering mid-proof did not respond either.
    if (error.failure() == PipeFailure::timed_out) throw AppTimeout();
    throw;
  } catch (...) {
    wipe(key);
    throw;
  }
  wipe(key);
  // The request goes on exactly as Chrome framed it: encoding it again would
  // escape its non-ASCII text and could push it past the message limit.
  connection.send(std::string(bytes), timing.reply_wait);
  std::string reply;
  try {
    reply = connection.receive(MAX_MESSAGE, timing.reply_wait);
  } catch (const PipeError& error) {
    if (error.failure() == PipeFailure::timed_out) throw AppTimeout();
    throw;
  }
  Json answer = decode(reply);
  // The agent has already acted on the request; a lost acknowledgement must
  // not turn its reply into a failure (the agent does not insist on it).
  try {
    connection.send(encode(Json{{"received", true}}), timing.proof_wait);
  } catch (const PipeError&) {
  }
  return answer;
}

Json relay(const Json& message, std::string_view bytes, const HostTiming& timing, const fs::path& root) {
  const bool task = message.contains("op") && message["op"] == "task";
  const bool may_wait = task && !message.contains("launch");
  auto descriptor = read_session_descriptor(root);
  if (!descriptor) {
    if (task) return waiting();
    throw SessionUnavailable();
  }
  try {
    return exchange(*descriptor, bytes, timing);
  } catch (const PipeError& error) {
    if (may_wait && session_gone(error)) return waiting();
    throw;
  }
}

bool valid_id(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>() <= static_cast<uint64_t>(MAX_REQUEST_ID);
  if (id.is_number_integer()) return id.get<int64_t>() >= 0 && id.get<int64_t>() <= MAX_REQUEST_ID;
  return false;  // booleans, floats, text, missing
}

Json with_id(const Json& reply, const Json& id) {
  Json out{{"id", id}};
  for (auto it = reply.begin(); it != reply.end(); ++it)
    if (it.key() != "id") out[it.key()] = it.value();
  return out;
}

Json error_reply(const char* code, const char* text) {
  return Json{{"ok", false}, {"error_code", code}, {"error", text}};
}

}  // namespace

Json local_request(const Json& message, std::string_view bytes, const HostTiming& timing,
                   const std::optional<fs::path>& root) {
  const fs::path folder = root ? *root : bridge_root();
  auto op = message.find("op");
  if (op != message.end() && *op == "host_info") return host_info(message);
  if (op != message.end() && *op == "setup_check") return setup_check(message, folder);
  return relay(message, bytes, timing, folder);
}

Json failure_reply(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppTimeout&) {
    return error_reply(APP_TIMEOUT_CODE, APP_TIMEOUT_TEXT);
  } catch (const SessionUnavailable&) {
    return error_reply(SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT);
  } catch (const PipeError& error) {
    if (error.failure() == PipeFailure::timed_out) return error_reply(APP_TIMEOUT_CODE, APP_TIMEOUT_TEXT);
    if (error.failure() == PipeFailure::not_found || error.failure() == PipeFailure::closed) {
      return error_reply(SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT);
    }
    return error_reply(LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT);
  } catch (...) {
    // A refused request, a broken descriptor or reply, a secret-store or
    // file-system failure, a failed key proof.
    return error_reply(LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT);
  }
}

int serve(const std::string& origin, std::istream& source, std::ostream& target, const RequestHandler& request) {
  if (origin != EXTENSION_ORIGIN()) return 2;
  while (true) {
    std::optional<std::string> bytes;
    std::optional<Json> message;
    try {
      bytes = read_frame_bytes(source);
      if (!bytes) return 0;
      message = decode(*bytes);
    } catch (const ProtocolError&) {
      return 1;
    }
    auto id = message->find("id");
    if (id == message->end() || !valid_id(*id)) return 1;
    std::string frame;
    try {
      // An agent's reply that outgrows a frame once the id is added is a
      // failed request like any other, not a failed write.
      frame = frame_bytes(with_id(request(*message, *bytes), *id));
    } catch (...) {
      frame = frame_bytes(with_id(failure_reply(std::current_exception()), *id));
    }
    target.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    target.flush();
    if (!target) return 1;
  }
}

}  // namespace arvendo
