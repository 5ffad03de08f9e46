#pragma once
// Random identifiers, SHA-256 and strict Base64, on OpenSSL.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvendo {

// `bytes` bytes from OpenSSL's random source as lowercase hex.
std::string random_hex(size_t bytes);
std::string random_bytes(size_t bytes);
inline std::string new_request_id() { return random_hex(16); }  // 32 digits
inline std::string new_session_id() { return random_hex(24); }  // 48 digits
inline std::string new_ticket() { return random_hex(24); }      // 48 digits
inline std::string new_nonce() { return random_hex(32); }       // 64 digits

std::string sha256_hex(std::string_view bytes);
std::string sha256_raw(std::string_view bytes);
// Reads the file in 1 MiB pieces. Throws std::filesystem::filesystem_error.
std::string sha256_file(const std::filesystem::path& path);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // finishes the hash

 private:
  void* ctx_;
};

std::string hmac_sha256(std::string_view key, std::string_view message);

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding to a multiple of 4, no white space
// or line ends, unused bits zero. nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

std::string to_hex(std::string_view bytes);

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& secret);
void wipe(void* data, size_t size);

}  // namespace arvendo
