#pragma once
// The trusted roots of the matrix client's connections: the system's roots
// (the certificate store on Windows, the default bundle elsewhere) plus, in
// development builds, the root of ARVENDO_CA_BUNDLE.
//
// How the roots reach a connection depends on libcurl's TLS library, so there
// is one implementation per library and the build picks the one libcurl uses:
// tls_trust_openssl.cpp or tls_trust_schannel.cpp.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace arvendo {

class TlsTrust {
 public:
  // `extra_roots`: a PEM file of one more trusted root, or empty. An
  // unreadable file adds nothing: its server then fails as untrusted.
  explicit TlsTrust(const std::string& extra_roots);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // Sets the trust options of one transfer (verification itself is set by
  // the caller). Safe from several threads at once.
  void apply(CURL* handle);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arvendo
