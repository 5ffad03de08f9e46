#include "tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <stdexcept>

#include "common/text.h"

namespace arvendo::sim {
namespace {

// Only the earliest queued OpenSSL error is taken from the queue and added to the message; with no
// queued error the message stands alone.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(what + (code != 0 ? std::string(": ") + text : std::string()));
}

// A null result from EVP_EC_gen becomes an exception, so callers always get a key.
PKeyPtr new_ec_key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The signer is the issuer and the new certificate is the subject. This is how "keyid:always"
  // reads the signer's subject key identifier, so the signer needs that extension already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Whether both halves of the certificate's ECDSA signature take the
// curve's full 32 bytes.
bool full_length_signature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  // A signature that does not parse as the DER pair of r and s counts as not full, so the signing
  // loop tries again.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (parsed == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed, &r, &s);
  // BN_num_bytes drops leading zero bytes, so an r whose top byte is 0 gives 31 and fails the
  // check.
  bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(parsed);
  return full;
}

// A certificate for `key`'s public half, signed by `issuer_key` (self-signed
// when `issuer` is null).
X509Ptr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new failed");
  // The value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // 120 random bits make a positive serial of at most 15 bytes; BN_RAND_TOP_ANY lets it come out
  // shorter.
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // The start time is an hour in the past, so a peer whose clock runs a little behind still
  // accepts the certificate. It stays valid for 60*60*24*90 = 7,776,000 seconds, which is 90 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 90);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Arvendo test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // With no issuer the certificate signs itself, so its issuer name equals its own subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients must reach the server by one of these two names for hostname checks to pass.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Wine's certificate check joins r and s of an ECDSA signature without
  // padding them to the curve's size, so a signature with a short half (about
  // one in 128) is refused there while every real TLS stack accepts it. The
  // Windows tests run under Wine: sign again until both halves are whole.
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key;
  // Attempts 0 to 64 allow up to 65 signings, and each new signature replaces the last one. If the
  // 65th is still short, it is kept.
  for (int attempt = 0;; ++attempt) {
    if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) fail("signing failed");
    if (full_length_signature(cert.get()) || attempt == 64) break;
  }
  return cert;
}

std::string pem_of_cert(X509* cert) {
  // BIO_get_mem_data points into the BIO's buffer, so the bytes go into the string before
  // BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written unencrypted, which is why make_ca writes key files with mode 0600.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// Keys are written owner-only from the first byte.
void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // Removing first lets O_EXCL succeed when a file is replaced. The new file then gets `mode`,
  // within the umask, rather than an old file's permissions.
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + utf8_from_path(path));
  size_t done = 0;
  // The loop handles short writes. A return of 0 or -1 closes the descriptor and throws, leaving
  // the partly written file in place.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + utf8_from_path(path));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

Certificate signed_server_certificate(X509* ca, EVP_PKEY* ca_key) {
  Certificate server;
  server.key = new_ec_key();
  server.cert = new_certificate(server.key.get(), "127.0.0.1", ca, ca_key, false);
  return server;
}

}  // namespace

// Every key and certificate is built before the first write, so a failure while generating leaves
// existing files untouched.
void make_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  PKeyPtr ca_key = new_ec_key();
  X509Ptr ca = new_certificate(ca_key.get(), "Arvendo test authority", nullptr, nullptr, true);
  Certificate server = signed_server_certificate(ca.get(), ca_key.get());
  write_file(dir / CA_CERT_FILE, pem_of_cert(ca.get()), 0644);
  write_file(dir / CA_KEY_FILE, pem_of_key(ca_key.get()), 0600);
  write_file(dir / SERVER_CERT_FILE, pem_of_cert(server.cert.get()), 0644);
  write_file(dir / SERVER_KEY_FILE, pem_of_key(server.key.get()), 0600);
}

// A bad PEM in either file is only reported after both files are read, and fail adds OpenSSL's
// reason.
Certificate load_server_certificate(const std::filesystem::path& dir) {
  Certificate result;
  FILE* f = std::fopen((dir / SERVER_CERT_FILE).c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + utf8_from_path(dir / SERVER_CERT_FILE));
  result.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  f = std::fopen((dir / SERVER_KEY_FILE).c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + utf8_from_path(dir / SERVER_KEY_FILE));
  result.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!result.cert || !result.key) fail("bad certificate files in " + utf8_from_path(dir));
  return result;
}

// The authority's key is freed on return, so nothing else can be signed by it, and the result
// never chains to the make_ca authority.
Certificate make_untrusted_certificate() {
  PKeyPtr ca_key = new_ec_key();
  X509Ptr ca = new_certificate(ca_key.get(), "Unknown authority", nullptr, nullptr, true);
  return signed_server_certificate(ca.get(), ca_key.get());
}

ReleaseKey ReleaseKey::load(const std::filesystem::path& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + utf8_from_path(pem_file));
  ReleaseKey result;
  result.key_.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  // A file that holds any other key type, or no key at all, throws here instead of reaching sign.
  if (!result.key_ || EVP_PKEY_get_id(result.key_.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error(utf8_from_path(pem_file) + " is not an Ed25519 private key");
  return result;
}

ReleaseKey ReleaseKey::generate() {
  ReleaseKey result;
  result.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!result.key_) fail("Ed25519 key generation failed");
  return result;
}

// Ed25519 signs in one pass: no digest is given to EVP_DigestSignInit, and EVP_DigestSign takes
// the whole message. Any size other than 64 counts as failure.
std::string ReleaseKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  size_t size = signature.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size != 64) fail("Ed25519 signing failed");
  return signature;
}

std::string ReleaseKey::public_key_raw() const {
  std::string raw(32, '\0');
  size_t size = raw.size();
  // An Ed25519 public key is exactly 32 raw bytes; any other length fails.
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 || size != 32)
    fail("Ed25519 public key unavailable");
  return raw;
}

}  // namespace arvendo::sim
