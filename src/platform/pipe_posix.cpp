// Linux stand-in of the named pipe: AF_UNIX SOCK_SEQPACKET sockets in an
// owner-only folder, non-blocking descriptors waited on with poll(), and an
// eventfd per server (shared with its connections) for interrupt().
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace arvendo {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(PipeFailure failure, int code, const std::string& what) {
  throw PipeError(failure, code, what);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string pipe_folder() { return "/tmp/arvendo-pipes-" + std::to_string(::geteuid()); }

std::string socket_path(const std::string& name) {
  if (!valid_pipe_name(name)) throw std::invalid_argument("invalid pipe name");
  return pipe_folder() + "/" + name.substr(name.rfind('\\') + 1);
}

// The folder must be ours alone: a folder planted by another user (or a link)
// would let them read or answer our messages.
void check_folder(bool create) {
  const std::string folder = pipe_folder();
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(PipeFailure::other, errno, "create pipe folder " + folder);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    int code = errno;
    fail(code == ENOENT ? PipeFailure::not_found : PipeFailure::other, code, "pipe folder " + folder);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    fail(PipeFailure::other, EACCES, "pipe folder is not private: " + folder);
  }
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) throw std::invalid_argument("pipe path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Waits until `fd` is ready for `events`. Throws closed when a wake
// descriptor (-1: none) fires first or already has, timed_out at `deadline`.
void wait_ready(int fd, short events, int wake, int other_wake, Clock::time_point deadline) {
  const bool forever = deadline == Clock::time_point::max();
  while (true) {
    pollfd entries[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {other_wake, POLLIN, 0}};
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
    }
    // poll() skips entries with a negative descriptor.
    int count = ::poll(entries, 3, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail(PipeFailure::other, errno, "poll");
    }
    if ((entries[1].revents | entries[2].revents) & POLLIN) fail(PipeFailure::closed, 0, "pipe interrupted");
    if (entries[0].revents != 0) return;
    if (!forever && Clock::now() >= deadline) fail(PipeFailure::timed_out, 0, "pipe wait timed out");
  }
}

Clock::time_point deadline_of(PipeWait limit) {
  if (limit == PIPE_WAIT_FOREVER || limit > std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return Clock::now() + limit;
}

}  // namespace

struct PipeServer::Impl {
  int listener = -1;
  int wake = -1;
  std::string path;
  ino_t inode = 0;
  dev_t device = 0;

  ~Impl() {
    shut();
    close_fd(wake);
  }
  // The name goes away with the server, even while a connection lingers.
  void shut() noexcept {
    if (listener < 0) return;
    struct stat info {};
    // Only our own socket file: a later server may have taken the name.
    if (::lstat(path.c_str(), &info) == 0 && info.st_ino == inode && info.st_dev == device) ::unlink(path.c_str());
    close_fd(listener);
  }
};

struct PipeConnection::Impl {
  int fd = -1;
  int wake = -1;  // own interrupt
  std::shared_ptr<PipeServer::Impl> server;  // its interrupt reaches us too

  ~Impl() {
    close_fd(fd);
    close_fd(wake);
  }
  void wait(short events, Clock::time_point deadline) {
    wait_ready(fd, events, wake, server ? server->wake : -1, deadline);
  }
};

PipeConnection::PipeConnection() = default;
PipeConnection::PipeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConnection::~PipeConnection() = default;
PipeConnection::PipeConnection(PipeConnection&& other) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept = default;

void PipeConnection::send(std::string_view message, PipeWait limit) {
  if (!impl_) fail(PipeFailure::closed, 0, "pipe not connected");
  if (message.empty()) throw std::invalid_argument("empty pipe message");
  auto deadline = deadline_of(limit);
  while (true) {
    impl_->wait(POLLOUT, deadline);
    ssize_t sent = ::send(impl_->fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(message.size())) return;
    if (sent >= 0) fail(PipeFailure::other, EMSGSIZE, "pipe message split");
    int code = errno;
    if (code == EINTR || code == EAGAIN) continue;
    if (code == EPIPE || code == ECONNRESET || code == ENOTCONN) fail(PipeFailure::closed, code, "pipe send");
    fail(PipeFailure::other, code, "pipe send");
  }
}

std::string PipeConnection::receive(size_t max_bytes, PipeWait limit) {
  if (!impl_) fail(PipeFailure::closed, 0, "pipe not connected");
  auto deadline = deadline_of(limit);
  std::string buffer(max_bytes == 0 ? 1 : max_bytes, '\0');
  while (true) {
    impl_->wait(POLLIN, deadline);
    // MSG_TRUNC: the result is the message's real length, so a longer one is
    // recognised (and dropped whole) rather than cut.
    ssize_t length = ::recv(impl_->fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (length < 0) {
      int code = errno;
      if (code == EINTR || code == EAGAIN) continue;
      if (code == ECONNRESET || code == ENOTCONN) fail(PipeFailure::closed, code, "pipe receive");
      fail(PipeFailure::other, code, "pipe receive");
    }
    if (length == 0) fail(PipeFailure::closed, 0, "end of pipe stream");
    if (static_cast<size_t>(length) > max_bytes) fail(PipeFailure::too_large, 0, "pipe message too large");
    buffer.resize(static_cast<size_t>(length));
    return buffer;
  }
}

void PipeConnection::interrupt() noexcept {
  if (impl_ && impl_->wake >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wake, &one, sizeof(one));
  }
}

void PipeConnection::close() noexcept { impl_.reset(); }

namespace {

std::unique_ptr<PipeConnection::Impl> new_connection(int fd, std::shared_ptr<PipeServer::Impl> server) {
  auto impl = std::make_unique<PipeConnection::Impl>();
  impl->fd = fd;
  impl->server = std::move(server);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) fail(PipeFailure::other, errno, "eventfd");
  return impl;
}

}  // namespace

PipeServer::PipeServer(const std::string& name) : name_(name), impl_(std::make_shared<Impl>()) {
  impl_->path = socket_path(name);
  check_folder(true);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) fail(PipeFailure::other, errno, "eventfd");
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(PipeFailure::other, errno, "socket");
  sockaddr_un address = address_of(impl_->path);
  // bind() refuses an existing file: the name is ours only if we are first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int code = errno;
    ::close(fd);
    fail(PipeFailure::other, code, "pipe " + name + " cannot be created");
  }
  impl_->listener = fd;
  struct stat info {};
  if (::lstat(impl_->path.c_str(), &info) == 0) {
    impl_->inode = info.st_ino;
    impl_->device = info.st_dev;
  }
  if (::chmod(impl_->path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    int code = errno;
    impl_->shut();
    fail(PipeFailure::other, code, "pipe listen");
  }
}

PipeServer::~PipeServer() {
  interrupt();
  impl_->shut();
}

PipeConnection PipeServer::accept(PipeWait limit) {
  auto deadline = deadline_of(limit);
  while (true) {
    if (impl_->listener < 0) fail(PipeFailure::closed, 0, "pipe server closed");
    wait_ready(impl_->listener, POLLIN, impl_->wake, -1, deadline);
    int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int code = errno;
      if (code == EINTR || code == EAGAIN || code == ECONNABORTED) continue;
      fail(PipeFailure::other, code, "pipe accept");
    }
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    return PipeConnection(new_connection(fd, impl_));
  }
}

void PipeServer::interrupt() noexcept {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(impl_->wake, &one, sizeof(one));
}

PipeConnection connect_pipe(const std::string& name, PipeWait busy_wait) {
  const std::string path = socket_path(name);
  check_folder(false);
  sockaddr_un address = address_of(path);
  auto deadline = deadline_of(busy_wait);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(PipeFailure::other, errno, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      if (!same_user(fd)) {
        ::close(fd);
        fail(PipeFailure::other, EACCES, "pipe " + name + " belongs to another user");
      }
      return PipeConnection(new_connection(fd, nullptr));
    }
    int code = errno;
    ::close(fd);
    // A socket file without a listener is a pipe that no longer exists.
    if (code == ENOENT || code == ECONNREFUSED) fail(PipeFailure::not_found, code, "pipe " + name + " not found");
    if (code != EAGAIN && code != EINTR) fail(PipeFailure::other, code, "pipe connect");
    // The backlog is full: the server is busy. Unix sockets give no signal
    // when room frees up, so look again shortly.
    if (Clock::now() >= deadline) fail(PipeFailure::busy, code, "pipe " + name + " busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace arvendo
