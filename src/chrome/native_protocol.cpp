/*
 * Implements the local message rules shared by the extension, the native host and the bridge
 * session. encode and decode keep every message a UTF-8 JSON object of at most MAX_MESSAGE bytes;
 * the frame functions add or strip Chrome's 4-byte length in front of that text. The session
 * descriptor is read back through the secret store and checked before descriptor_key turns its hex
 * into raw key bytes. The pipe proof has the server send a challenge first, then the client and
 * server each answer with an HMAC over both challenges, all through encode and decode.
 */
#include "chrome/native_protocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "arvendo/extension_id.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// NaN and infinities have no JSON form; text must be UTF-8 to be escaped.
bool encodable(const Json& value) {
  // Recurses through arrays and objects, checking object keys as UTF-8 too; integers, booleans and
  // null fall to the default and always pass.
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::string:
      return is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const auto& element : value)
        if (!encodable(element)) return false;
      return true;
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!is_valid_utf8(it.key()) || !encodable(it.value())) return false;
      return true;
    default:
      return true;
  }
}

std::string from_hex(std::string_view text) {
  // Reads only lowercase hex, as is_lower_hex checked it before; "3f" gives 3*16+15 = 63, and an
  // odd last digit is dropped by the halved size.
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  return bytes;
}

// True only when the key exists, holds a string and that string is exactly `digits` lowercase hex
// characters.
bool text_matches_hex(const Json& message, const char* key, size_t digits) {
  auto found = message.find(key);
  return found != message.end() && found->is_string() && is_lower_hex(found->get_ref<const std::string&>(), digits);
}

std::string proof(std::string_view key, std::string_view label, const std::string& server_challenge,
                  const std::string& client_challenge) {
  // The text is "arvendo-pipe/<label>/<server challenge>/<client challenge>", so the same
  // challenges give different proofs for "client" and "server".
  std::string text = "arvendo-pipe/";
  text.append(label).append("/").append(server_challenge).append("/").append(client_challenge);
  return to_hex(hmac_sha256(key, text));
}

bool same_proof(const std::string& expected, const Json& message) {
  // The format check makes `given` 64 characters, the length of `expected`, so the comparison
  // reads equal spans in constant time.
  if (!text_matches_hex(message, "proof", 64)) return false;
  const auto& given = message["proof"].get_ref<const std::string&>();
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Json receive_proof_message(PipeConnection& connection, PipeWait limit) {
  // Any ProtocolError from receiving or decoding becomes PIPE_PROOF_FAILED; a PipeError passes on
  // unchanged.
  try {
    return decode(connection.receive(MAX_MESSAGE, limit));
  } catch (const ProtocolError&) {
    throw ProtocolError(PIPE_PROOF_FAILED);
  }
}

}  // namespace

// Both are build constants: the native host compares the origin on every
// start, and must not initialise the cryptography library to do it.
const std::string& EXTENSION_ID() {
  static const std::string id = build::EXTENSION_ID;
  return id;
}

const std::string& EXTENSION_ORIGIN() {
  static const std::string origin = build::EXTENSION_ORIGIN;
  return origin;
}

std::string PORTAL_ORIGIN() { return portal_origin(); }

std::optional<std::string> extension_id_from_key(std::string_view key) {
  auto bytes = base64_decode(key);
  if (!bytes) return std::nullopt;
  std::string digest = sha256_hex(*bytes);
  std::string id;
  // Each of the first 32 digest digits maps to one letter, '0' to 'a' up to 'f' (15) to 'p', so
  // the ID uses only a to p.
  for (size_t i = 0; i < 32; ++i) {
    char c = digest[i];
    int value = c <= '9' ? c - '0' : c - 'a' + 10;
    id.push_back(static_cast<char>('a' + value));
  }
  return id;
}

std::string encode(const Json& message) {
  // Anything but an object is refused before the recursive check and before dumping.
  if (!message.is_object() || !encodable(message)) throw ProtocolError(MESSAGE_INVALID);
  std::string text = dump_json(message, JSON_COMPACT);
  if (text.size() > MAX_MESSAGE) throw ProtocolError(MESSAGE_TOO_LARGE);
  return text;
}

Json decode(std::string_view blob) {
  // The size is checked before parsing, so an oversized blob is never parsed.
  if (blob.size() > MAX_MESSAGE) throw ProtocolError(MESSAGE_TOO_LARGE);
  // The parser refuses invalid UTF-8 inside strings; a byte-order mark is no
  // part of the JSON text we exchange.
  if (blob.substr(0, 3) == "\xEF\xBB\xBF") throw ProtocolError(MESSAGE_INVALID);
  auto value = parse_json(blob);
  if (!value || !value->is_object()) throw ProtocolError(MESSAGE_INVALID);
  return std::move(*value);
}

std::optional<std::string> read_frame_bytes(std::istream& source) {
  unsigned char header[4];
  source.read(reinterpret_cast<char*>(header), 4);
  std::streamsize got = source.gcount();
  // No bytes at all is a clean end of input; one to three bytes is a broken header.
  if (got == 0) return std::nullopt;
  if (got < 4) throw ProtocolError(FRAME_HEADER_INCOMPLETE);
  // Little-endian: header bytes 10 00 00 00 give a length of 16.
  uint32_t length = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) |
                    (uint32_t{header[3]} << 24);
  // A zero length is refused, so every frame carries at least one message byte.
  if (length < 1 || length > MAX_MESSAGE) throw ProtocolError(FRAME_SIZE_INVALID);
  std::string body(length, '\0');
  source.read(body.data(), length);
  if (source.gcount() != static_cast<std::streamsize>(length)) throw ProtocolError(FRAME_INCOMPLETE);
  return body;
}

std::optional<Json> read_frame(std::istream& source) {
  auto body = read_frame_bytes(source);
  if (!body) return std::nullopt;
  return decode(*body);
}

std::string frame_bytes(const Json& message) {
  std::string body = encode(message);
  // encode caps the body at MAX_MESSAGE, so the length always fits 32 bits.
  uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Low byte first: a length of 300 is written as 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += body;
  return frame;
}

void write_frame(std::ostream& target, const Json& message) {
  std::string frame = frame_bytes(message);
  target.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  target.flush();
  // Checked after the flush, so a failure of the buffered write also raises.
  if (!target) throw std::ios_base::failure("native messaging output refused the frame");
}

bool is_lower_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Json session_descriptor(const std::string& pipe, std::string_view key) {
  // read_session_descriptor accepts only 64 hex digits here, so `key` must be 32 bytes.
  return Json{{"pipe", pipe}, {"authkey", to_hex(key)}};
}

std::optional<SessionDescriptor> read_session_descriptor(const fs::path& root) {
  const fs::path path = root / SESSION_FILE;
  std::string secret;
  try {
    secret = load_secret(path);
  } catch (const fs::filesystem_error&) {
    // Gone between the session's close and our read counts as gone.
    std::error_code error;
    // Only a file that is not found counts as no session; any other filesystem error is rethrown.
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return std::nullopt;
    throw;
  }
  Json message;
  try {
    message = decode(secret);
  } catch (...) {
    // The decrypted text is wiped on both the failing and the succeeding path.
    wipe(secret);
    throw;
  }
  wipe(secret);
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = message.find(key);
    // A missing key gives empty text, which fails the checks below as SESSION_INVALID; a
    // non-string value gives nothing.
    if (found == message.end()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto pipe = text("pipe");
  auto authkey = text("authkey");
  const std::string_view prefix = PIPE_PREFIX;
  // The pipe name must be the prefix plus exactly 32 hex digits; min keeps the substring start
  // inside the name.
  if (!pipe || !authkey || pipe->substr(0, prefix.size()) != prefix ||
      !is_lower_hex(std::string_view(*pipe).substr(std::min(pipe->size(), prefix.size())), 32) ||
      !is_lower_hex(*authkey, 64)) {
    throw ProtocolError(SESSION_INVALID);
  }
  return SessionDescriptor{*pipe, *authkey};
}

// Only for a descriptor read_session_descriptor accepted, whose 64 digits give 32 key bytes.
std::string descriptor_key(const SessionDescriptor& descriptor) { return from_hex(descriptor.authkey); }

Json setup_receipt(const std::string& nonce, const std::string& version) {
  return Json{{"ok", true}, {"nonce", nonce}, {"version", version}};
}

void write_setup_receipt(const fs::path& root, const std::string& nonce, const std::string& version) {
  fs::create_directories(root);
  // The temporary file is named by the nonce, and the receipt is replaced in one move.
  replace_file_atomically(root / SETUP_RECEIPT_FILE, root / ("setup-" + nonce + ".tmp"),
                          encode(setup_receipt(nonce, version)));
}

void prove_key_as_client(PipeConnection& connection, std::string_view key, PipeWait limit) {
  Json hello = receive_proof_message(connection, limit);
  // The first message must hold only a 64-digit challenge.
  if (!has_exact_keys(hello, {"challenge"}) || !text_matches_hex(hello, "challenge", 64)) {
    throw ProtocolError(PIPE_PROOF_FAILED);
  }
  const std::string server_challenge = hello["challenge"].get<std::string>();
  // 32 random bytes as 64 digits, the form the server checks with text_matches_hex.
  const std::string client_challenge = random_hex(32);
  connection.send(encode(Json{{"challenge", client_challenge},
                              {"proof", proof(key, "client", server_challenge, client_challenge)}}),
                  limit);
  Json answer = receive_proof_message(connection, limit);
  // The server's answer must hold only a proof matching the one recomputed with the "server"
  // label.
  if (!has_exact_keys(answer, {"proof"}) || !same_proof(proof(key, "server", server_challenge, client_challenge), answer)) {
    throw ProtocolError(PIPE_PROOF_FAILED);
  }
}

void prove_key_as_server(PipeConnection& connection, std::string_view key, PipeWait limit) {
  // The server challenges first, and the client's proof binds both challenges.
  const std::string server_challenge = random_hex(32);
  connection.send(encode(Json{{"challenge", server_challenge}}), limit);
  Json reply = receive_proof_message(connection, limit);
  if (!has_exact_keys(reply, {"challenge", "proof"}) || !text_matches_hex(reply, "challenge", 64)) {
    throw ProtocolError(PIPE_PROOF_FAILED);
  }
  const std::string client_challenge = reply["challenge"].get<std::string>();
  if (!same_proof(proof(key, "client", server_challenge, client_challenge), reply)) {
    // Said before closing, so an honest client with a stale key reports a
    // refused proof rather than a session that went away.
    // A Windows server that disconnects at once discards what the client has
    // not read yet, so wait (briefly) for the client to leave first.
    try {
      connection.send(encode(Json{{"refused", true}}), limit);
      // Waits at most one second, or `limit` if that is shorter, for the client to read and leave;
      // the reply is discarded and pipe errors are ignored.
      connection.receive(MAX_MESSAGE, std::min<PipeWait>(limit, std::chrono::seconds(1)));
    } catch (const PipeError&) {
    }
    throw ProtocolError(PIPE_PROOF_FAILED);
  }
  // The server proves its key only after the client's proof matched.
  connection.send(encode(Json{{"proof", proof(key, "server", server_challenge, client_challenge)}}), limit);
}

}  // namespace arvendo
