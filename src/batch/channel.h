#pragma once
// The message channel between the batch supervisor and its worker process:
// ordered, whole messages over the child's standard streams.
//
// Each message is one frame: four bytes of length (little-endian) and that
// many bytes of UTF-8 JSON, {"kind": ..., "value": ...}. The supervisor writes
// one frame, the worker's start record, to the child's standard input and
// then holds the input open: closing it (or the supervisor's death, which
// closes it too) is the child's stop event. The child writes its messages to
// what was its standard output, which it claims for the channel alone, so
// nothing else the worker or a library prints can enter the stream.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/queue.h"

namespace arvendo::batch {

// A pair (kind, value) from the worker; the value is plain JSON data.
struct WorkerMessage {
  std::string kind;
  Json value;
};

// Larger frames mean a broken channel (a whole pending list stays far below).
inline constexpr uint32_t MAX_FRAME_BYTES = 64u * 1024u * 1024u;

std::string encode_frame(const Json& body);

// Splits a byte stream into frames as bytes arrive in chunks of any size.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next complete frame's JSON. A frame that is not JSON comes out as
  // null; after an impossible length the reader is broken and yields nothing.
  std::optional<Json> next();
  bool broken() const { return broken_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;
  bool broken_ = false;
};

// A frame body as a worker message: nothing unless an object with a text
// `kind` (the supervisor ignores anything else).
std::optional<WorkerMessage> message_from_frame(const Json& body);

// The child's end: every worker message goes through send(), from any thread.
class MessageChannel {
 public:
  // Takes over `stream` (the claimed standard output).
  explicit MessageChannel(std::FILE* stream) : stream_(stream) {}
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // False once the supervisor no longer reads (the message is lost, as the
  // supervisor that would have read it is gone).
  bool send(const std::string& kind, const Json& value = nullptr);

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

}  // namespace arvendo::batch
