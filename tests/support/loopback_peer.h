#pragma once
// Misbehaving servers on loopback for the failure tests of HTTPS clients:
//   silent       listens but never accepts (the TLS handshake never starts)
//   plain_http   answers plain HTTP where TLS is expected
//   garbage_tls  completes TLS with a MatrixSim's certificate, then answers
//                with bytes that are not HTTP
// and a port nobody listens on.
//
// They run on the build machine: in this process on Linux, and for Windows
// test programs under Wine in the simulator launcher (sim_launcher.cpp), so
// both see the same peers (a TLS server needs OpenSSL's libssl, which the
// Windows build does not have).
#include <filesystem>
#include <memory>
#include <string>

namespace arvendo::test {

enum class PeerKind { silent, plain_http, garbage_tls };

class LoopbackPeer {
 public:
  // garbage_tls serves server.pem and server-key.pem of `tls_dir` (a
  // MatrixSim's dir() / "tls").
  explicit LoopbackPeer(PeerKind kind, const std::filesystem::path& tls_dir = {});
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const;
  // "https://HOST:PORT": 127.0.0.1, or localhost under Wine (Schannel
  // matches a server's name against DNS names only).
  std::string origin() const;

  // The origin of a port on which nobody listens.
  static std::string closed_origin();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arvendo::test
