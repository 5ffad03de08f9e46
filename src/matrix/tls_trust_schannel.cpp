// libcurl on Schannel (Windows): Windows verifies against its certificate
// store, which is what users behind a company's TLS inspection need. Schannel
// has no way to add one root to the store's: with a development root set,
// libcurl verifies against that root alone.
//
// Revocation is checked where the certificate names a reachable list; an
// inspection proxy's root usually names none, and Schannel would otherwise
// refuse every connection through it (the OpenSSL build checks no revocation).
#include "matrix/tls_trust.h"

namespace arvendo {

struct TlsTrust::Impl {
  std::string extra;
};

TlsTrust::TlsTrust(const std::string& extra_roots) : impl_(std::make_unique<Impl>()) {
  impl_->extra = extra_roots;
}

TlsTrust::~TlsTrust() = default;

void TlsTrust::apply(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (impl_->extra.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(handle, CURLOPT_CAINFO, impl_->extra.c_str());
  }
}

}  // namespace arvendo
