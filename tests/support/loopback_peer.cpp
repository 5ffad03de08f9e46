// The peers themselves, with the build machine's sockets and OpenSSL.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace arvendo::test {
namespace {

// A listening socket on 127.0.0.1 with a port of the system's choosing.
int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("LoopbackPeer: cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for the client's first bytes (a request head, or a TLS hello that
// will never end in one).
void read_first_bytes(int client) {
  char buffer[4096];
  (void)::recv(client, buffer, sizeof buffer, 0);
}

}  // namespace

struct LoopbackPeer::Impl {
  PeerKind kind;
  int fd = -1;
  int port = 0;
  SSL_CTX* tls = nullptr;
  std::thread server;

  void serve() {
    // A client that hangs up first must not end the test program: writes
    // to its socket then fail with EPIPE instead of raising SIGPIPE here.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // the listening socket was shut down
      if (kind == PeerKind::plain_http) {
        read_first_bytes(client);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else {
        SSL* ssl = SSL_new(tls);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
          char buffer[4096];
          SSL_read(ssl, buffer, sizeof buffer);
          const std::string garbage = "\x01\x02 not a status line\r\n\r\n";
          SSL_write(ssl, garbage.data(), static_cast<int>(garbage.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
      }
      ::close(client);
    }
  }
};

LoopbackPeer::LoopbackPeer(PeerKind kind, const std::filesystem::path& tls_dir) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  if (kind == PeerKind::garbage_tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->tls, (tls_dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, (tls_dir / "server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(impl_->tls);
      throw std::runtime_error("LoopbackPeer: cannot load the test certificate");
    }
  }
  impl_->fd = listen_on_loopback(impl_->port);
  if (kind != PeerKind::silent) impl_->server = std::thread([this] { impl_->serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  if (impl_->server.joinable()) impl_->server.join();
  ::close(impl_->fd);
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

int LoopbackPeer::port() const { return impl_->port; }

std::string LoopbackPeer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string LoopbackPeer::closed_origin() {
  int port = 0;
  ::close(listen_on_loopback(port));
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace arvendo::test
