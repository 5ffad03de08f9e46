// Fuzz target for the native-messaging frame reader and the host's request
// loop. The entry point has libFuzzer's signature, so the same file links
// with -fsanitize=fuzzer under clang; the test build pairs it with a
// deterministic driver (fuzz_driver.cpp) that runs under AddressSanitizer.
//
// Properties checked on every input, beyond "no crash, no leak, no UB":
// - whatever read_frame accepts, encode takes back (or refuses only for size)
//   and decode(encode(m)) == m;
// - serve never writes a broken frame, answers each accepted request once,
//   and ends with 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "chrome/native_protocol.h"
#include "common/errors.h"
#include "host/host.h"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

void frames_round_trip(const std::string& bytes) {
  std::istringstream input(bytes);
  while (true) {
    std::optional<arvendo::Json> message;
    try {
      message = arvendo::read_frame(input);
    } catch (const arvendo::ProtocolError&) {
      return;
    }
    if (!message) return;
    std::string encoded;
    try {
      encoded = arvendo::encode(*message);
    } catch (const arvendo::ProtocolError& error) {
      // Escaping can make a message longer than it came in, nothing else.
      if (std::string(error.what()) != arvendo::MESSAGE_TOO_LARGE) violated("decoded message does not encode");
      continue;
    }
    if (arvendo::decode(encoded) != *message) violated("decode(encode(m)) != m");
  }
}

void serve_answers_every_request(const std::string& bytes) {
  std::istringstream input(bytes);
  std::ostringstream output;
  size_t requests = 0;
  int status = arvendo::serve(arvendo::EXTENSION_ORIGIN(), input, output, [&](const arvendo::Json& message, std::string_view) {
    ++requests;
    if (message.size() % 3 == 0) throw std::runtime_error("failed request");
    return arvendo::Json{{"ok", true}, {"id", "not the request's"}, {"echo", message}};
  });
  if (status != 0 && status != 1) violated("exit status other than 0 or 1");
  std::istringstream replies(output.str());
  size_t answered = 0;
  try {
    while (auto reply = arvendo::read_frame(replies)) {
      if (!reply->contains("id") || !(*reply)["id"].is_number_integer()) violated("reply without the request's id");
      ++answered;
    }
  } catch (const arvendo::ProtocolError&) {
    violated("serve wrote a broken frame");
  }
  if (answered != requests) violated("a request was not answered exactly once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  frames_round_trip(bytes);
  serve_answers_every_request(bytes);
  try {
    arvendo::decode(bytes);
  } catch (const arvendo::ProtocolError&) {
  }
  return 0;
}
