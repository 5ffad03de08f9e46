#pragma once
// The signed release manifest: authentication of the exact signed bytes,
// validation of every member, the integrity test of a downloaded package and
// the update lock. Nothing here talks to the network.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "platform/file_lock.h"

namespace arvendo {

inline constexpr std::string_view PRODUCT = "arvendo-windows";
inline constexpr std::string_view RELEASE_PLATFORM = "windows-x64";
inline constexpr long long MAX_INSTALLER_BYTES = 314572800;  // 300 MiB
inline constexpr size_t MAX_MANIFEST_PAYLOAD_BYTES = 8192;
inline constexpr size_t PACKAGE_READ_PIECE = 1048576;  // 1 MiB
inline constexpr size_t RELEASE_PUBLIC_KEY_BYTES = 32;
// How far one manifest may move the sequence past the highest one accepted
// before: a manifest signed with a huge sequence would otherwise block every
// later release (the marker never goes down). scripts/release numbers
// releases by day (days since 2026-01-01 times 100, plus a counter), which
// stays far inside this bound for decades.
inline constexpr long long MAX_SEQUENCE_JUMP = 1000000;
// Release keys announced by accepted manifests that the marker remembers (the
// newest ones; older announcements are forgotten).
inline constexpr size_t MAX_ANNOUNCED_KEYS = 4;

inline constexpr const char* SEQUENCE_MARKER_NAME = "update-sequence.json";
inline constexpr const char* UPDATE_LOCK_NAME = "update.lock";
inline constexpr const char* UPDATE_LOCK_MESSAGE = "Outra janela esta atualizando o aplicativo. Aguarde a conclusao.";

// Refusal messages, one per verification step.
inline constexpr const char* SIGNATURE_INVALID = "Assinatura da atualizacao invalida.";
inline constexpr const char* MANIFEST_INVALID = "Manifesto da atualizacao invalido.";
inline constexpr const char* OTHER_PRODUCT = "Atualizacao destinada a outro produto.";
inline constexpr const char* VERSION_INVALID = "Versao de atualizacao invalida.";
inline constexpr const char* VERSION_ROLLBACK = "Regressao de versao nao permitida.";
inline constexpr const char* SEQUENCE_ROLLBACK = "Manifesto antigo nao permitido.";
inline constexpr const char* SEQUENCE_TOO_FAR = "Sequencia do manifesto avanca alem do limite permitido.";
inline constexpr const char* MANIFEST_EXPIRED = "Manifesto de atualizacao expirado.";
inline constexpr const char* PACKAGE_FIELDS_INVALID = "Tamanho ou hash do pacote invalido.";
inline constexpr const char* DOWNLOAD_INCOMPLETE = "Pacote incompleto.";
inline constexpr const char* PACKAGE_MISMATCH = "Pacote diferente do manifesto assinado.";
// The build carries no usable release key: nothing can be verified.
inline constexpr const char* RELEASE_KEY_MISSING =
    "Chave de verificacao das atualizacoes ausente ou invalida nesta versao.";
// update-sequence.json exists but cannot be read as {"sequence": whole number}.
inline constexpr const char* SEQUENCE_MARKER_INVALID = "Registro de sequencia das atualizacoes ilegivel ou invalido.";

using VersionTuple = std::array<int, 3>;  // major, minor, patch

// Three groups of 1 to 4 ASCII digits separated by dots, matched in full.
// Fails with ProtocolError VERSION_INVALID for anything else (a non-text included).
VersionTuple version_tuple(const Json& value);
VersionTuple version_tuple(std::string_view value);
inline VersionTuple version_tuple(const std::string& value) { return version_tuple(std::string_view(value)); }
inline VersionTuple version_tuple(const char* value) { return version_tuple(std::string_view(value)); }

// A manifest that passed every check, its nine members unchanged, plus the flags.
// A manifest may also announce the next release key (optional member
// next_public_key, Base64 of 32 bytes): signed by a key the agent trusts, it
// makes that key trusted too from then on, so the signing key can be rotated.
struct VerifiedRelease {
  std::string product;
  std::string platform;
  std::string version;
  std::string minimum_version;
  long long sequence = 0;
  std::string expires_at;  // the signed text
  std::string download_path;
  std::string sha256;
  long long size = 0;
  std::optional<std::string> next_public_key;  // Base64, as signed
  bool update_required = false;   // installed < minimum_version
  bool update_available = false;  // installed < version

  // The nine members in manifest order (and next_public_key when announced),
  // then update_required, update_available.
  Json to_json() const;
};

// Verifies a parsed envelope {"payload": b64, "signature": b64} against the
// 32 raw bytes of an Ed25519 public key. Reads and writes nothing. Fails with
// ProtocolError carrying the message of the first failing step.
VerifiedRelease verify_manifest(const Json& envelope, std::string_view public_key, std::string_view installed,
                                long long highest_sequence, std::optional<Instant> now = std::nullopt);
// The same with several trusted keys: the signature must be valid under one
// of them (the built-in key and the keys announced by accepted manifests).
VerifiedRelease verify_manifest(const Json& envelope, const std::vector<std::string>& public_keys,
                                std::string_view installed, long long highest_sequence,
                                std::optional<Instant> now = std::nullopt);

// Tests a downloaded package against the release: a link, a non-regular file
// or a wrong size is DOWNLOAD_INCOMPLETE; another SHA-256 is PACKAGE_MISMATCH.
// Read failures pass as std::filesystem::filesystem_error.
void verify_download(const std::filesystem::path& path, const VerifiedRelease& manifest);

// Exclusive lock on root/update.lock (root created with its parents), held
// until the returned lock is destroyed. Never waits.
FileLock update_lock(const std::filesystem::path& root);

// The highest accepted sequence recorded in root: 0 without the marker file or
// without its member; ProtocolError SEQUENCE_MARKER_INVALID when unreadable.
long long read_sequence_marker(const std::filesystem::path& root);
// The release keys (32 raw bytes each) that accepted manifests announced, as
// recorded beside the sequence (member release_keys); none without the marker
// or without the member; ProtocolError SEQUENCE_MARKER_INVALID when malformed.
std::vector<std::string> read_announced_keys(const std::filesystem::path& root);
// Writes {"sequence": S} (with "release_keys" when there are any) through
// update-sequence.tmp and one atomic replace.
void write_sequence_marker(const std::filesystem::path& root, long long sequence,
                           const std::vector<std::string>& announced_keys = {});

// The release key built in (ARVENDO_RELEASE_PUBLIC_KEY in development builds)
// as 32 raw bytes; ProtocolError RELEASE_KEY_MISSING when empty or malformed.
std::string built_in_release_key();

}  // namespace arvendo
