/*
 * Runs a small HTTP proxy on a kernel-chosen loopback port that answers CONNECT requests by
 * tunnelling bytes to another local port. start() binds and launches an accept thread; each
 * accepted client gets its own thread running serve(), which reads the request head, records the
 * target and either refuses with a status, answers 502, or relays bytes until one side closes.
 * mutex_ guards the shared origin, target log, refuse status, open socket list and thread list,
 * which the admin routes read and write. stop() must run before destruction finishes: it wakes
 * accept, shuts every open socket so the relays end, then joins every thread.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "routes.h"

namespace arvendo::sim {
namespace {

// send may write only part of the buffer, so this loops until every byte is out; MSG_NOSIGNAL
// turns a write to a closed peer into an error return instead of SIGPIPE, and any error or
// zero-byte send yields false.
bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Returns a connected descriptor or -1; on failure the socket is already closed, so the caller
// closes only what it got back.
int connect_loopback(int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
  if (socket >= 0) ::close(socket);
  return -1;
}

// Moves bytes both ways until one side closes.
void relay(int a, int b) {
  // One buffer serves both directions because each chunk is fully sent before the next recv.
  char buffer[16384];
  pollfd sides[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // The wait has no timeout; besides a poll error, the loop ends only when a recv or send fails
    // or returns zero, which is also what stop() causes by shutting both sockets down.
    if (::poll(sides, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Nonzero revents also covers POLLHUP and POLLERR; the recv that follows then returns zero
      // or an error and the relay ends.
      if (sides[i].revents == 0) continue;
      ssize_t n = ::recv(sides[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(sides[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::register_admin_routes(SimServer& matrix, std::string admin_token) {
  matrix.get_plain("/__admin/proxy", admin_guard(admin_token, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    send_json(res, 200, {{"origin", origin_}, {"connects", connects_}, {"refuse", refuse_}});
  }));
  matrix.post_plain("/__admin/proxy", admin_guard(admin_token, [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
    Json body = Json::parse(req.body);
    std::lock_guard lock(mutex_);
    // A body without "refuse" sets it back to 0, so later CONNECTs tunnel again; a nonzero value
    // applies to every later well-formed CONNECT until it is changed.
    refuse_ = body.value("refuse", 0);
    send_json(res, 200, {{"refuse", refuse_}});
  }));
}

void ConnectProxy::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
  {
    std::lock_guard lock(mutex_);
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // The thread starts only after origin_ is set, so origin() is valid as soon as start() returns.
  accepting_ = std::thread([this] { accept_loop(); });
}

void ConnectProxy::stop() {
  // A thread that was never started or is already joined makes this a no-op, so the destructor can
  // call it after an explicit stop().
  if (!accepting_.joinable()) return;
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  ::close(listener_);
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: each serve() thread closes its own sockets, while the shutdown
    // makes its pending recv return so it can finish.
    for (int socket : open_) ::shutdown(socket, SHUT_RDWR);
    // The threads are joined outside the lock because serve() still needs mutex_ to remove its
    // sockets from open_.
    tunnels.swap(tunnels_);
  }
  for (auto& tunnel : tunnels) tunnel.join();
}

std::string ConnectProxy::origin() {
  std::lock_guard lock(mutex_);
  return origin_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    // The client is listed in open_ under the lock before its thread exists, so a concurrent
    // stop() either sees the socket or sees no thread.
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  int upstream = -1;
  // Removing a socket from open_ before closing it keeps stop() from shutting a descriptor number
  // the kernel may already have reused.
  auto forget = [&](int socket) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
  };
  // The request head, at most 8 KiB.
  std::string head;
  char buffer[1024];
  // Reads until the blank line ending the head or until at least 8 KiB arrived; one recv may also
  // carry bytes that follow the head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  static const std::regex request_line(R"(^CONNECT (127\.0\.0\.1|localhost):(\d{1,5}) HTTP/1\.[01]\r\n)");
  std::smatch match;
  int refuse = 0;
  // A head without its blank line, a non-CONNECT request or a non-loopback target gets 405 and is
  // not recorded in connects_.
  if (head.find("\r\n\r\n") != std::string::npos && std::regex_search(head, match, request_line)) {
    std::lock_guard lock(mutex_);
    connects_.push_back(match.str(1) + ":" + match.str(2));
    refuse = refuse_;
  } else {
    refuse = 405;  // only tunnels to this machine
  }
  if (refuse != 0) {
    std::string answer = "HTTP/1.1 " + std::to_string(refuse) + " Refused by the proxy\r\n";
    // With 407 the Proxy-Authenticate header lets a client prompt for proxy credentials.
    if (refuse == 407) answer += "Proxy-Authenticate: Basic realm=\"arvendo-sim\"\r\n";
    send_all(client, answer + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  } else if ((upstream = connect_loopback(std::stoi(match.str(2)))) < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    {
      std::lock_guard lock(mutex_);
      open_.push_back(upstream);
    }
    // Bytes sent after the head, such as the start of a TLS handshake, are forwarded upstream
    // before relaying so none are lost.
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest))
      relay(client, upstream);
    forget(upstream);
    ::close(upstream);
  }
  forget(client);
  ::close(client);
}

}  // namespace arvendo::sim
