#pragma once
// The local protocol between the companion extension, the native host and the
// agent's bridge session: constants, the JSON encoding of local messages,
// Chrome's native-messaging frames, the session descriptor, the setup receipt
// and the mutual key proof that opens every pipe connection.
//
// This is all the native host links besides common and platform, so it stays
// free of the runtime, the matrix client and the UI.
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "arvendo/build_config.h"
#include "common/json.h"
#include "platform/pipe.h"

namespace arvendo {

inline constexpr const char* HOST_NAME = build::NATIVE_HOST_NAME;
inline constexpr size_t MAX_MESSAGE = 32768;  // bytes, every message in either direction
inline constexpr const char* PIPE_PREFIX = "\\\\.\\pipe\\ArvendoChrome-";

// The companion extension's 32-letter ID: the rule below applied to the
// built-in key when the build was configured.
const std::string& EXTENSION_ID();
// "chrome-extension://" + EXTENSION_ID() + "/"
const std::string& EXTENSION_ORIGIN();
// The portal's https origin (build constant; development builds honour
// ARVENDO_PORTAL_ORIGIN).
std::string PORTAL_ORIGIN();

// The extension ID rule: strict Base64 of the key, SHA-256 of the decoded
// bytes, the first 32 hex digits each mapped to 'a' + digit. Nothing for a key
// that is not strict Base64.
std::optional<std::string> extension_id_from_key(std::string_view key);

inline constexpr const char* MESSAGE_TOO_LARGE = "Mensagem local excede o limite.";
inline constexpr const char* MESSAGE_INVALID = "Mensagem local invalida.";
inline constexpr const char* FRAME_HEADER_INCOMPLETE = "Cabecalho incompleto.";
inline constexpr const char* FRAME_SIZE_INVALID = "Tamanho invalido.";
inline constexpr const char* FRAME_INCOMPLETE = "Mensagem incompleta.";

// A JSON object as compact text with every non-ASCII character escaped, as
// UTF-8 bytes. ProtocolError MESSAGE_INVALID for NaN, infinities or text that
// is not UTF-8; MESSAGE_TOO_LARGE over MAX_MESSAGE bytes.
std::string encode(const Json& message);
// ProtocolError MESSAGE_TOO_LARGE over MAX_MESSAGE bytes; MESSAGE_INVALID for
// anything but UTF-8 JSON text of an object.
Json decode(std::string_view blob);

// Chrome's frame: a 4-byte little-endian length (1 to MAX_MESSAGE), then the
// encoded message. read_frame gives nothing at the end of the input and raises
// ProtocolError for a broken frame; it blocks until the whole frame is there.
std::optional<Json> read_frame(std::istream& source);
// The same frame's message bytes as they came, not yet decoded (the host
// relays them unchanged); the frame checks are read_frame's.
std::optional<std::string> read_frame_bytes(std::istream& source);
// One write of length and message, then a flush; std::ios_base::failure when
// the stream refuses it.
void write_frame(std::ostream& target, const Json& message);
// The frame's bytes, for callers that write elsewhere than a stream.
std::string frame_bytes(const Json& message);

// ---- the session descriptor: session.dpapi in the bridge root ----

inline constexpr const char* SESSION_FILE = "session.dpapi";
inline constexpr const char* SESSION_INVALID = "Sessao local invalida.";

struct SessionDescriptor {
  std::string pipe;     // PIPE_PREFIX + 32 lowercase hex digits
  std::string authkey;  // the 32-byte key as 64 lowercase hex digits
};

// {"pipe": pipe, "authkey": hex of the raw 32-byte key}
Json session_descriptor(const std::string& pipe, std::string_view key);
// Reads session.dpapi from `root` through the secret store. Nothing when the
// file does not exist; ProtocolError SESSION_INVALID when pipe or authkey
// break their rules (a missing key counts as empty text); decoding and secret
// store failures pass on.
std::optional<SessionDescriptor> read_session_descriptor(const std::filesystem::path& root);
// The raw 32 key bytes of a checked descriptor.
std::string descriptor_key(const SessionDescriptor& descriptor);

// True for a text of exactly `digits` characters from [a-f0-9].
bool is_lower_hex(std::string_view text, size_t digits);

// ---- the setup receipt: setup-receipt.json in the bridge root ----

inline constexpr const char* SETUP_RECEIPT_FILE = "setup-receipt.json";

// {"ok": true, "nonce": nonce, "version": version}
Json setup_receipt(const std::string& nonce, const std::string& version);
// Creates `root` if needed and replaces the receipt in one move through
// setup-<nonce>.tmp.
void write_setup_receipt(const std::filesystem::path& root, const std::string& nonce, const std::string& version);

// ---- the pipe key proof ----
//
// Both ends prove that they hold the same 32-byte key before any request:
//   server -> client  {"challenge": server challenge}
//   client -> server  {"challenge": client challenge, "proof": HMAC(key, "client" | both challenges)}
//   server -> client  {"proof": HMAC(key, "server" | both challenges)}
// Challenges are 32 random bytes (64 hex digits); proofs are HMAC-SHA256 as
// 64 hex digits, compared in constant time. The labels keep a proof of one
// side from being replayed as the other's. A failed proof raises
// ProtocolError PIPE_PROOF_FAILED; pipe failures pass on as PipeError.

// The local link between the application and Chrome failed: the host's reply
// to the extension, and the collection's end when the extension's reports
// stop reaching the application.
inline constexpr const char* LOCAL_CONNECTION_FAILED_TEXT =
    "Falha na comunicacao local entre o aplicativo e o Chrome. Confira Configurar Chrome; nenhuma coleta foi confirmada.";

inline constexpr const char* PIPE_PROOF_FAILED = "Prova da chave local recusada.";

void prove_key_as_client(PipeConnection& connection, std::string_view key, PipeWait limit);
void prove_key_as_server(PipeConnection& connection, std::string_view key, PipeWait limit);

}  // namespace arvendo
