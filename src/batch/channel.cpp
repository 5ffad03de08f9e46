/*
 * Frames worker messages for the batch channel. encode_frame puts the compact UTF-8 JSON behind
 * its byte length, least significant byte first. FrameReader buffers arriving chunks and takes
 * whole frames off the front in order. MessageChannel::send writes one frame under a lock and
 * flushes it.
 */
#include "batch/channel.h"

namespace arvendo::batch {

std::string encode_frame(const Json& body) {
  std::string text = dump_json(body, JSON_COMPACT_UTF8);
  uint32_t size = static_cast<uint32_t>(text.size());
  std::string frame(4, '\0');
  // Example: a 300-byte body (0x12C) gets the prefix bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return frame + text;
}

void FrameReader::feed(std::string_view bytes) {
  if (broken_) return;
  // Consumed bytes are dropped only once they are at least half the buffer, so the unread rest is
  // not moved on every feed.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Json> FrameReader::next() {
  if (broken_ || buffer_.size() - offset_ < 4) return std::nullopt;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(buffer_[offset_ + i])) << (8 * i);
  if (size > MAX_FRAME_BYTES) {
    broken_ = true;
    buffer_.clear();
    offset_ = 0;
    return std::nullopt;
  }
  // An incomplete frame leaves offset_ untouched, so the next feed completes it and next() reads
  // it again from its length.
  if (buffer_.size() - offset_ - 4 < size) return std::nullopt;
  std::string_view text(buffer_.data() + offset_ + 4, size);
  offset_ += 4 + size;
  return parse_json(text).value_or(Json());
}

std::optional<WorkerMessage> message_from_frame(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto kind = body.find("kind");
  if (kind == body.end() || !kind->is_string()) return std::nullopt;
  auto value = body.find("value");
  return WorkerMessage{kind->get<std::string>(), value == body.end() ? Json() : *value};
}

MessageChannel::~MessageChannel() {
  if (stream_ != nullptr) std::fclose(stream_);
}

bool MessageChannel::send(const std::string& kind, const Json& value) {
  std::string frame = encode_frame(Json{{"kind", kind}, {"value", value}});
  std::lock_guard lock(mutex_);
  if (stream_ == nullptr) return false;
  bool ok = std::fwrite(frame.data(), 1, frame.size(), stream_) == frame.size();
  // A failed flush reports false even when the write itself succeeded.
  return std::fflush(stream_) == 0 && ok;
}

}  // namespace arvendo::batch
