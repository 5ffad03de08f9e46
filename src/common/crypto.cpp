/*
 * Wraps OpenSSL for random identifiers, SHA-256 (one-shot, incremental and over a file),
 * HMAC-SHA-256, strict Base64 and the clearing of secret buffers. Random and digest results are
 * built as raw byte strings, and to_hex turns them into lowercase hex, so each *_hex function is
 * its raw counterpart passed through to_hex. A Sha256 object owns an OpenSSL digest context from
 * construction to destruction; update may be called any number of times before hex_digest finishes
 * the hash. sha256_file feeds such an object from a piece-wise reader, so a file is hashed without
 * being held whole.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "platform/open_file.h"

namespace arvendo {

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7". The output is therefore twice
// the input's length, and an empty input gives an empty string.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string random_bytes(size_t bytes) {
  std::string out(bytes, '\0');
  // Any result other than 1 means OpenSSL produced no usable bytes, so the call throws rather than
  // return a string of zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string random_hex(size_t bytes) { return to_hex(random_bytes(bytes)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation or digest setup throws, so every constructed object holds a context
  // already set up for SHA-256.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, size comes back as 32, giving 64 hex digits.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
  return to_hex(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char digest[32];
  // The fixed 32-byte buffer is the SHA-256 digest length, so no size needs to be reported back.
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_raw(bytes)); }

std::string sha256_file(const std::filesystem::path& path) {
  // Read with delete sharing: hashing a staged PDF never stands in the way of
  // a rename or removal of it by another part of the agent.
  Sha256 hash;
  read_file_pieces(path, [&](std::string_view piece) {
    hash.update(piece);
    return true;
  });
  return hash.hex_digest();
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The result is the raw 32-byte tag, not hex.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Inverse of ALPHABET's order, giving 0 to 63; '=' and every other character give -1, which the
// decoder treats as a refusal.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One or two leftover bytes are zero-filled to 24 bits and padded. For "M" (77), v >> 18 is 19
  // ('T') and (v >> 12) & 63 is 16 ('Q'), giving "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = decode_char(text[i]), b = decode_char(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // Padding is honoured only in the last quad, because '=' elsewhere fails decode_char. With one
    // data byte, b's low four bits are unused and must be zero: "TQ==" gives (19 << 2) | (16 >> 4)
    // = 77, "M", while "TR==" is refused.
    if (last && text[i + 2] == '=') {
      if (text[i + 3] != '=' || (b & 15) != 0) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = decode_char(text[i + 2]);
    if (c < 0) return std::nullopt;
    if (last && text[i + 3] == '=') {
      if ((c & 3) != 0) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = decode_char(text[i + 3]);
    if (d < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  return out;
}

void wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}
void wipe(std::string& secret) {
  // Clears the whole capacity, not just the size, so bytes that earlier and longer contents left
  // past the end are overwritten too; the string stays allocated but empty.
  wipe(secret.data(), secret.capacity());
  secret.clear();
}

}  // namespace arvendo
