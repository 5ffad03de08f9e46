/*
 * Authenticates and validates signed release manifests, checks downloaded packages against them,
 * and keeps the per-root marker that holds the sequence floor and the announced keys.
 * verify_manifest first calls authenticated_payload, which bounds, Base64-decodes and
 * Ed25519-verifies the payload against each trusted key before converting its encoding and parsing
 * it. Only then are the members checked in a fixed order, each failure throwing its own
 * ProtocolError. The caller supplies the floor, such as read_sequence_marker returns, and the
 * trusted keys, such as built_in_release_key plus read_announced_keys; write_sequence_marker
 * stores both back in the one JSON file those readers parse.
 */
#include "updates/manifest.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/settings.h"
#include "platform/fs.h"
#include "protocol/wire.h"
#include "updates/release_signing.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes, the count chosen by its range; for example U+00E9
// takes the two-byte branch, giving 0xC3 then 0xA9. Both callers pass only values already checked
// to be at most 0x10FFFF and outside the surrogate range.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads byte i as 0..255; going through unsigned char keeps a byte such as 0xFE from
// sign-extending when shifted and combined.
unsigned unit(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }

// Decodes UTF-16 units, pairing a high surrogate with the low one that must follow it: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An odd byte count, a high surrogate at the end
// or not followed by a low one, and a lone low surrogate all give nullopt.
std::optional<std::string> utf16_to_utf8(std::string_view b, bool big_endian) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto at = [&](size_t i) -> char32_t {
    return big_endian ? (unit(b, i) << 8 | unit(b, i + 1)) : (unit(b, i + 1) << 8 | unit(b, i));
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    char32_t cp = at(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= b.size()) return std::nullopt;
      char32_t low = at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low unit too; the loop step then moves past the pair.
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Each 4-byte unit is one code point; a value above 0x10FFFF or in the surrogate range gives
// nullopt, as does a length that is not a multiple of 4.
std::optional<std::string> utf32_to_utf8(std::string_view b, bool big_endian) {
  if (b.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < b.size(); i += 4) {
    char32_t cp = big_endian ? (unit(b, i) << 24 | unit(b, i + 1) << 16 | unit(b, i + 2) << 8 | unit(b, i + 3))
                             : (unit(b, i + 3) << 24 | unit(b, i + 2) << 16 | unit(b, i + 1) << 8 | unit(b, i));
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

// JSON text arrives as UTF-8, or with a byte-order mark, or as BOM-less UTF-16
// or UTF-32 recognised by the zero bytes of its first characters (JSON text
// starts with ASCII). Returns the text as UTF-8.
std::optional<std::string> json_text_as_utf8(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // The four-byte UTF-32 marks are tested before the two-byte UTF-16 ones because the
  // little-endian UTF-32 mark begins with the little-endian UTF-16 mark; in the other order a
  // UTF-32LE text would be decoded as UTF-16.
  if (starts("\x00\x00\xFE\xFF"sv)) return utf32_to_utf8(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return utf32_to_utf8(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return utf16_to_utf8(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return utf16_to_utf8(b.substr(2), false);
  if (starts("\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  // Without a mark the zeros around the first ASCII characters decide: '{' as 00 7B is UTF-16BE,
  // as 00 00 00 7B UTF-32BE, as 7B 00 with a nonzero byte among the next two UTF-16LE, and as 7B
  // 00 00 00 UTF-32LE.
  if (b.size() >= 4) {
    if (b[0] == '\0') return b[1] != '\0' ? utf16_to_utf8(b, true) : utf32_to_utf8(b, true);
    if (b[1] == '\0')
      return (b[2] != '\0' || b[3] != '\0') ? utf16_to_utf8(b, false) : utf32_to_utf8(b, false);
  } else if (b.size() == 2) {
    // A two-byte text can only be one UTF-16 character, so a single zero byte marks it.
    if (b[0] == '\0') return utf16_to_utf8(b, true);
    if (b[1] == '\0') return utf16_to_utf8(b, false);
  }
  // Anything else passes through as UTF-8 unchanged; its bytes are not validated here.
  return std::string(b);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Step 1: the signed bytes, or the signature refusal.
Json authenticated_payload(const Json& envelope, const std::vector<std::string>& public_keys) {
  // Every failure in this step, a malformed envelope included, carries the same SIGNATURE_INVALID
  // message.
  auto refuse = [] { return ProtocolError(SIGNATURE_INVALID); };
  if (!has_exact_keys(envelope, {"payload", "signature"})) throw refuse();
  const Json& payload_b64 = envelope["payload"];
  const Json& signature_b64 = envelope["signature"];
  if (!payload_b64.is_string() || !signature_b64.is_string()) throw refuse();
  // No need to decode a text whose bytes could not fit the payload bound.
  constexpr size_t MAX_PAYLOAD_TEXT = (MAX_MANIFEST_PAYLOAD_BYTES + 2) / 3 * 4;
  // Base64 of 8192 bytes takes (8192 + 2) / 3 * 4 = 10924 characters, so any longer text is
  // refused before decoding.
  if (payload_b64.get_ref<const std::string&>().size() > MAX_PAYLOAD_TEXT) throw refuse();
  auto payload = base64_decode(payload_b64.get_ref<const std::string&>());
  auto signature = base64_decode(signature_b64.get_ref<const std::string&>());
  if (!payload || !signature) throw refuse();
  // Bounded before any signature work or parsing.
  if (payload->size() > MAX_MANIFEST_PAYLOAD_BYTES) throw refuse();
  // The signature is checked over the raw decoded bytes, before any re-encoding; one matching key
  // among several is enough, and an empty key list leaves trusted false.
  const bool trusted = std::any_of(public_keys.begin(), public_keys.end(), [&](const std::string& key) {
    return ed25519_verify(key, *payload, *signature);
  });
  if (!trusted) throw refuse();
  // Encoding conversion and parsing run only on bytes that already passed the signature check.
  auto text = json_text_as_utf8(*payload);
  if (!text) throw refuse();
  auto value = parse_json(*text);
  if (!value) throw refuse();
  return std::move(*value);
}

bool is_whole_integer(const Json& v) { return v.is_number_integer(); }  // never a boolean

// The integer value when it fits a long long.
std::optional<long long> integer_value(const Json& v) {
  // Unsigned values are tested first so one above LLONG_MAX gives nullopt instead of wrapping; a
  // float or a non-number also gives nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

// The 32 raw bytes of a release key given as strict Base64 text.
std::optional<std::string> release_key_bytes(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto key = base64_decode(value.get_ref<const std::string&>());
  if (!key || key->size() != RELEASE_PUBLIC_KEY_BYTES) return std::nullopt;
  return key;
}

}  // namespace

// Parses three dot-separated groups of at most four digits each: "1.10.3" gives {1, 10, 3}, while
// "12345.0.0" stops after 1234, finds '5' where a dot must be and throws. An empty group, a sign,
// a trailing dot or extra text throws VERSION_INVALID; four digits keep each part at most 9999,
// well within int.
VersionTuple version_tuple(std::string_view value) {
  VersionTuple parts{};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = pos;
    int number = 0;
    while (pos < value.size() && is_ascii_digit(value[pos]) && pos - start < 4) number = number * 10 + (value[pos++] - '0');
    if (pos == start) throw ProtocolError(VERSION_INVALID);
    parts[static_cast<size_t>(i)] = number;
    if (i < 2) {
      if (pos >= value.size() || value[pos] != '.') throw ProtocolError(VERSION_INVALID);
      ++pos;
    }
  }
  if (pos != value.size()) throw ProtocolError(VERSION_INVALID);
  return parts;
}

VersionTuple version_tuple(const Json& value) {
  if (!value.is_string()) throw ProtocolError(VERSION_INVALID);
  return version_tuple(std::string_view(value.get_ref<const std::string&>()));
}

Json VerifiedRelease::to_json() const {
  Json json{{"product", product},
            {"platform", platform},
            {"version", version},
            {"minimum_version", minimum_version},
            {"sequence", sequence},
            {"expires_at", expires_at},
            {"download_path", download_path},
            {"sha256", sha256},
            {"size", size}};
  if (next_public_key) json["next_public_key"] = *next_public_key;
  json["update_required"] = update_required;
  json["update_available"] = update_available;
  return json;
}

VerifiedRelease verify_manifest(const Json& envelope, std::string_view public_key, std::string_view installed,
                                long long highest_sequence, std::optional<Instant> now) {
  // Wraps the single key in a one-element list and delegates.
  return verify_manifest(envelope, std::vector<std::string>{std::string(public_key)}, installed, highest_sequence, now);
}

VerifiedRelease verify_manifest(const Json& envelope, const std::vector<std::string>& public_keys,
                                std::string_view installed, long long highest_sequence, std::optional<Instant> now) {
  // Throws before any member is examined when the signature does not verify under any key.
  const Json m = authenticated_payload(envelope, public_keys);

  // The nine members, and the announcement of the next key when there is one.
  const bool announces = m.is_object() && m.contains("next_public_key");
  // The member set must match one of the two lists exactly; an extra or missing member, or a
  // payload that is not an object, gives MANIFEST_INVALID.
  const bool exact = announces ? has_exact_keys(m, {"product", "platform", "version", "minimum_version", "sequence",
                                                    "expires_at", "download_path", "sha256", "size", "next_public_key"})
                                : has_exact_keys(m, {"product", "platform", "version", "minimum_version", "sequence",
                                                    "expires_at", "download_path", "sha256", "size"});
  if (!exact) throw ProtocolError(MANIFEST_INVALID);
  // An announced key must decode to exactly 32 bytes; the signed Base64 text itself is what the
  // release keeps.
  if (announces && !release_key_bytes(m["next_public_key"])) throw ProtocolError(MANIFEST_INVALID);

  auto text_equals = [](const Json& v, std::string_view expected) {
    return v.is_string() && v.get_ref<const std::string&>() == expected;
  };
  if (!text_equals(m["product"], PRODUCT) || !text_equals(m["platform"], RELEASE_PLATFORM))
    throw ProtocolError(OTHER_PRODUCT);

  // The installed version is parsed with the same rules, so a malformed installed string also
  // throws VERSION_INVALID.
  VersionTuple installed_v = version_tuple(installed);
  VersionTuple offered = version_tuple(m["version"]);
  VersionTuple minimum = version_tuple(m["minimum_version"]);
  // Arrays compare element by element, so {1, 10, 0} is above {1, 9, 9}. An offered version equal
  // to the installed one passes and only leaves update_available false; a minimum above the
  // offered version is refused as rollback as well.
  if (offered < installed_v || minimum > offered) throw ProtocolError(VERSION_ROLLBACK);

  const Json& sequence_json = m["sequence"];
  auto sequence = integer_value(sequence_json);
  // The sequence must be a JSON integer that fits long long, at least 1 and not below the floor;
  // equal is accepted, so the manifest that set the floor still verifies.
  if (!is_whole_integer(sequence_json) || !sequence || *sequence < highest_sequence || *sequence < 1)
    throw ProtocolError(SEQUENCE_ROLLBACK);
  // A floor within the bound of the top can no longer be leapt past.
  const long long ceiling = std::max(highest_sequence, 0LL);
  // With highest_sequence 500 the top is 1000500, so sequence 1000501 throws SEQUENCE_TOO_FAR. A
  // negative floor counts as 0, and once the ceiling is within MAX_SEQUENCE_JUMP of LLONG_MAX the
  // test is skipped, since adding the jump would overflow.
  if (ceiling < LLONG_MAX - MAX_SEQUENCE_JUMP && *sequence > ceiling + MAX_SEQUENCE_JUMP)
    throw ProtocolError(SEQUENCE_TOO_FAR);

  Instant expires = timestamp(m["expires_at"]);
  // An expiry equal to the current instant already counts as expired; a given now replaces
  // utc_now.
  if (expires <= now.value_or(utc_now())) throw ProtocolError(MANIFEST_EXPIRED);

  const Json& path = m["download_path"];
  if (!path.is_string()) throw ProtocolError("Endereco fora do caminho permitido.");
  matrix_url(path.get_ref<const std::string&>(), std::string(API_PREFIX) + "/releases/");

  const Json& sha = m["sha256"];
  // Exactly 64 lowercase hex characters; uppercase letters are refused.
  bool sha_ok = sha.is_string() && sha.get_ref<const std::string&>().size() == 64;
  if (sha_ok)
    for (char c : sha.get_ref<const std::string&>()) sha_ok = sha_ok && (is_ascii_digit(c) || (c >= 'a' && c <= 'f'));
  auto size = integer_value(m["size"]);
  // size must be a whole number from 1 to MAX_INSTALLER_BYTES; a float or an unfitting integer
  // leaves integer_value empty and throws.
  if (!sha_ok || !size || *size < 1 || *size > MAX_INSTALLER_BYTES) throw ProtocolError(PACKAGE_FIELDS_INVALID);

  // Built only after every check has passed, so no partly validated release is ever returned.
  VerifiedRelease release;
  release.product = m["product"].get<std::string>();
  release.platform = m["platform"].get<std::string>();
  release.version = m["version"].get<std::string>();
  release.minimum_version = m["minimum_version"].get<std::string>();
  release.sequence = *sequence;
  release.expires_at = m["expires_at"].get<std::string>();
  release.download_path = path.get<std::string>();
  release.sha256 = sha.get<std::string>();
  release.size = *size;
  if (announces) release.next_public_key = m["next_public_key"].get<std::string>();
  release.update_required = installed_v < minimum;
  release.update_available = installed_v < offered;
  return release;
}

void verify_download(const fs::path& path, const VerifiedRelease& manifest) {
  std::error_code ec;
  // symlink_status does not follow links, so a link pointing at a regular file is still refused.
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || is_link_or_junction(path) || !fs::is_regular_file(status)) throw ProtocolError(DOWNLOAD_INCOMPLETE);
  auto size = fs::file_size(path, ec);
  // The size test comes before hashing, so a short or oversized file fails without being read.
  if (ec || size != static_cast<std::uintmax_t>(manifest.size)) throw ProtocolError(DOWNLOAD_INCOMPLETE);
  // sha256_file reads in PACKAGE_READ_PIECE pieces, so memory stays flat up to 300 MiB.
  if (sha256_file(path) != manifest.sha256) throw ProtocolError(PACKAGE_MISMATCH);
}

FileLock update_lock(const fs::path& root) {
  // Creating root first lets the lock file be made where no directory exists yet.
  fs::create_directories(root);
  return FileLock(root / UPDATE_LOCK_NAME, UPDATE_LOCK_MESSAGE);
}

long long read_sequence_marker(const fs::path& root) {
  const fs::path marker = root / SEQUENCE_MARKER_NAME;
  std::error_code ec;
  // No marker, or a status error, means no floor: 0 lets any sequence of at least 1 pass.
  if (!fs::is_regular_file(marker, ec)) return 0;
  auto text = read_file(marker, MAX_JSON_BYTES);
  if (!text) throw ProtocolError(SEQUENCE_MARKER_INVALID);
  auto data = parse_json(*text);
  if (!data || !data->is_object()) throw ProtocolError(SEQUENCE_MARKER_INVALID);
  if (!data->contains("sequence")) return 0;
  const Json& value = (*data)["sequence"];
  // Integers are tried first; an integer that does not fit long long falls through to the float
  // test and then throws.
  if (auto whole = integer_value(value)) return *whole;
  // A whole number written as a float (7.0) still names the floor.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The 9.0e18 bound keeps the cast below LLONG_MAX (about 9.22e18); 7.5, NaN or infinity fall
    // to the throw below.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  throw ProtocolError(SEQUENCE_MARKER_INVALID);
}

std::vector<std::string> read_announced_keys(const fs::path& root) {
  const fs::path marker = root / SEQUENCE_MARKER_NAME;
  std::error_code ec;
  // Same file and same reading rules as read_sequence_marker; a missing file means no announced
  // keys.
  if (!fs::is_regular_file(marker, ec)) return {};
  auto text = read_file(marker, MAX_JSON_BYTES);
  if (!text) throw ProtocolError(SEQUENCE_MARKER_INVALID);
  auto data = parse_json(*text);
  if (!data || !data->is_object()) throw ProtocolError(SEQUENCE_MARKER_INVALID);
  if (!data->contains("release_keys")) return {};
  const Json& list = (*data)["release_keys"];
  if (!list.is_array()) throw ProtocolError(SEQUENCE_MARKER_INVALID);
  std::vector<std::string> keys;
  // One bad entry rejects the whole marker rather than being skipped.
  for (const auto& item : list) {
    auto key = release_key_bytes(item);
    if (!key) throw ProtocolError(SEQUENCE_MARKER_INVALID);
    keys.push_back(*key);
  }
  return keys;
}

void write_sequence_marker(const fs::path& root, long long sequence, const std::vector<std::string>& announced_keys) {
  // Keys are stored as Base64 of the raw bytes, which read_announced_keys decodes back through
  // release_key_bytes; an empty list omits the member, which reads back as an empty list.
  Json marker{{"sequence", sequence}};
  if (!announced_keys.empty()) {
    Json list = Json::array();
    for (const auto& key : announced_keys) list.push_back(base64_encode(key));
    marker["release_keys"] = list;
  }
  write_json_file(root / SEQUENCE_MARKER_NAME, marker, JSON_LINE);
}

// Decodes the embedded Base64 text; an empty or wrong-length key throws rather than leaving
// nothing to verify against.
std::string built_in_release_key() {
  auto key = base64_decode(release_public_key());
  if (!key || key->size() != RELEASE_PUBLIC_KEY_BYTES) throw ProtocolError(RELEASE_KEY_MISSING);
  return *key;
}

}  // namespace arvendo
