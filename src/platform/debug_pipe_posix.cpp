#include "platform/debug_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

extern char** environ;

namespace arvendo {

struct DebugPipeProcess::Impl {
  // One stream socket carries both directions: the child sees it as fd 3 and
  // fd 4. A socket (unlike a pipe) lets us write with MSG_NOSIGNAL, so a dead
  // browser is a failed write instead of a SIGPIPE for the whole agent.
  int fd = -1;
};

namespace {

[[noreturn]] void child_fail(int report_fd) {
  int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

}  // namespace

DebugPipeProcess::DebugPipeProcess(const Options& options) : impl_(std::make_unique<Impl>()) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::string program = options.executable.native();
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& argument : options.arguments) argv_text.push_back(argument);
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> overrides(options.environment.begin(), options.environment.end());
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string item = *entry;
    auto equals = item.find('=');
    if (equals != std::string::npos && overrides.count(item.substr(0, equals))) continue;
    env_text.push_back(std::move(item));
  }
  for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(sockets[0]);
    ::close(sockets[1]);
    throw std::system_error(code, std::generic_category(), "pipe2");
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    for (int fd : {sockets[0], sockets[1], report[0], report[1], null_fd}) ::close(fd);
    throw std::system_error(code, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Own process group, so a forced end takes the browser's helpers along;
    // and the browser dies when the thread that started it goes away.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    int child = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, 10);
    if (child < 0) child_fail(report[1]);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      if (!options.keep_stderr) ::dup2(null_fd, 2);
    }
    if (::dup2(child, 3) < 0 || ::dup2(child, 4) < 0) child_fail(report[1]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // we may ignore it; the browser starts with the default
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(report[1]);
  }
  ::close(sockets[1]);
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(sockets[0]);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(child_errno, std::generic_category(), "cannot start " + program);
  }
  pid_ = pid;
  impl_->fd = sockets[0];
}

DebugPipeProcess::~DebugPipeProcess() {
  kill();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool DebugPipeProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

size_t DebugPipeProcess::read_some(char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::recv(impl_->fd, buffer, size, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool DebugPipeProcess::exited() {
  if (reaped_) return true;
  int status = 0;
  pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (done == static_cast<pid_t>(pid_) || (done < 0 && errno == ECHILD)) {
    reaped_ = true;
    // The group may still hold helpers that outlived the browser.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  }
  return reaped_;
}

bool DebugPipeProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DebugPipeProcess::kill() noexcept {
  if (impl_ && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);  // wakes the reader
  if (reaped_ || pid_ <= 0) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  while (::waitpid(static_cast<pid_t>(pid_), nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool browser_needs_no_sandbox() { return ::geteuid() == 0; }

}  // namespace arvendo
