/*
 * Wraps OpenSSL's EVP interface for Ed25519, with raw 32-byte public keys and 64-byte signatures
 * on one side and PEM private keys on the other. Each OpenSSL object is held by a unique_ptr with
 * its matching free function, so every early return or throw releases it. load_private is shared
 * by the public-key and signing calls and turns away any key that is not Ed25519.
 * sign_manifest_envelope builds on ed25519_sign.
 */
#include "updates/release_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "common/crypto.h"

namespace arvendo {
namespace {

// These deleters let std::unique_ptr call the matching OpenSSL free function for each object type.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Reads the PEM straight from the caller's memory through a read-only BIO. A parse failure and a
// key of another type, such as RSA, give the same error.
Pkey load_private(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("not an Ed25519 private key");
  return key;
}

}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong lengths are refused before OpenSSL sees them, so malformed input yields false rather
  // than an exception.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest here and the one-shot EVP_DigestVerify
  // over the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

std::string ed25519_generate_private_pem() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  // From this point the generated key is owned by key and freed on every path out, including the
  // throw below.
  Pkey key(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot encode the private key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(size));
  // The BIO's buffer holds the private key text, so it is passed to wipe after the copy and before
  // the BIO frees it.
  wipe(data, static_cast<size_t>(size));
  return pem;
}

std::string ed25519_public_key(std::string_view private_pem) {
  Pkey key = load_private(private_pem);
  std::string out(32, '\0');
  // size goes in as the buffer's capacity and comes back as the count written; any count other
  // than 32 is an error.
  size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
      size != 32)
    throw std::runtime_error("cannot read the public key");
  return out;
}

std::string ed25519_sign(std::string_view private_pem, std::string_view message) {
  Pkey key = load_private(private_pem);
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes(message),
                     message.size()) != 1 ||
      size != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

// The signature covers the raw payload bytes, not their Base64. Both values are Base64-encoded
// only to fit in the JSON.
Json sign_manifest_envelope(std::string_view private_pem, std::string_view payload) {
  return Json{{"payload", base64_encode(payload)}, {"signature", base64_encode(ed25519_sign(private_pem, payload))}};
}

}  // namespace arvendo
