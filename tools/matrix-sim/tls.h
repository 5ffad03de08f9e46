#pragma once
// Certificates for the simulator's HTTPS and the Ed25519 key that signs
// release manifests. Test material only: keys are made fresh and kept in
// owner-only files.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace arvendo::sim {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Certificate {
  X509Ptr cert;
  PKeyPtr key;
};

// File names inside a certificate folder.
inline constexpr std::string_view CA_CERT_FILE = "ca.pem";
inline constexpr std::string_view CA_KEY_FILE = "ca-key.pem";
inline constexpr std::string_view SERVER_CERT_FILE = "server.pem";
inline constexpr std::string_view SERVER_KEY_FILE = "server-key.pem";

// Makes a test authority and a server certificate for 127.0.0.1 and
// localhost signed by it, and writes the four files into `dir` (created if
// needed; existing files are replaced). Throws std::runtime_error.
void make_ca(const std::filesystem::path& dir);

// Reads server.pem and server-key.pem from `dir`.
Certificate load_server_certificate(const std::filesystem::path& dir);

// A server certificate signed by a fresh authority that nobody trusts.
Certificate make_untrusted_certificate();

// The release-signing key (Ed25519).
class ReleaseKey {
 public:
  // Reads a PEM private key file; throws when it is not an Ed25519 key.
  static ReleaseKey load(const std::filesystem::path& pem_file);
  static ReleaseKey generate();

  std::string sign(std::string_view message) const;  // 64 raw bytes
  std::string public_key_raw() const;                // 32 raw bytes

 private:
  PKeyPtr key_;
};

}  // namespace arvendo::sim
