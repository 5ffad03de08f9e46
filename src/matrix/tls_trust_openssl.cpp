// libcurl on OpenSSL: the system bundle is loaded by libcurl into the first
// TLS context, the development root is added to that store, and later
// contexts share it (loading the system's roots takes milliseconds).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "matrix/tls_trust.h"

namespace arvendo {

struct TlsTrust::Impl {
  std::mutex mutex;
  std::vector<X509*> extra;
  X509_STORE* store = nullptr;

  ~Impl() {
    if (store != nullptr) X509_STORE_free(store);
    for (X509* cert : extra) X509_free(cert);
  }

  bool ready() {
    std::lock_guard lock(mutex);
    return store != nullptr;
  }

  static CURLcode prepare(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    std::lock_guard lock(self->mutex);
    if (self->store != nullptr) {
      SSL_CTX_set1_cert_store(ctx, self->store);
      return CURLE_OK;
    }
    X509_STORE* loaded = SSL_CTX_get_cert_store(ctx);
    if (loaded == nullptr || X509_STORE_up_ref(loaded) != 1) return CURLE_SSL_CACERT_BADFILE;
    for (X509* cert : self->extra) {
      // A root already in the store is not an error.
      if (X509_STORE_add_cert(loaded, cert) != 1) ERR_clear_error();
    }
    self->store = loaded;
    return CURLE_OK;
  }
};

TlsTrust::TlsTrust(const std::string& extra_roots) : impl_(std::make_unique<Impl>()) {
  if (extra_roots.empty()) return;
  BIO* bio = BIO_new_file(extra_roots.c_str(), "r");
  if (bio == nullptr) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl_->extra.push_back(cert);
  ERR_clear_error();
  BIO_free(bio);
}

TlsTrust::~TlsTrust() = default;

void TlsTrust::apply(CURL* handle) {
  if (impl_->ready()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, Impl::prepare);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, impl_.get());
}

}  // namespace arvendo
