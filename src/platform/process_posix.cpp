/*
 * Starts and supervises Linux child processes with fork and execve. prepare() resolves the program
 * and builds argv and envp before the fork, and exec_child() wires the standard streams and ties
 * the child to us. A report pipe that closes on exec tells start() whether exec worked, or carries
 * the child's errno if it did not. After that, one I/O thread per Process moves captured output,
 * errors and queued input through poll, and hands results back under State's mutex and condition
 * variable; a wake pipe stops that thread. Exits are reaped by polling waitpid, and the destructor
 * kills and reaps whatever still runs.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Exit status of a child that failed between fork and exec, the shell's convention for a command
// that could not run.
constexpr int CHILD_FAILED = 127;

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC on both ends means no pipe leaks into the exec'd program, and the report pipe's
    // write end vanishes exactly when exec succeeds.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

void check_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in a process argument");
}

// argv and envp are built before fork: after it the child may only make
// async-signal-safe calls.
struct Launch {
  std::string program;  // resolved path
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// A name containing '/' is used as given; otherwise each PATH folder is tried in order and the
// first regular, executable file wins.
std::string lookup(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  // Used only when the child's environment has no PATH at all.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    // Reads the child's environment, not ours, so a PATH override in ProcessOptions also changes
    // where the program is found.
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  size_t begin = 0;
  // The <= lets a trailing ':' yield one empty entry: PATH "/bin:" tries "/bin/name", then
  // "./name".
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(begin, end - begin);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  throw ProcessStartError(ENOENT, name);
}

Launch prepare(const ProcessOptions& options) {
  if (options.args.empty() || options.args[0].empty()) throw std::invalid_argument("empty process arguments");
  Launch launch;
  // argv and envp are filled with pointers into launch.args and launch.env below, so neither
  // vector may change after this.
  launch.args = options.args;
  for (const auto& arg : launch.args) check_text(arg);
  for (const auto& [key, value] : options.env) {
    if (key.empty() || key.find('=') != std::string::npos) throw std::invalid_argument("bad environment name");
    check_text(key);
    if (value != ENV_REMOVED) check_text(value);
  }
  // Inherited variables come first, minus every key the caller set or removed; an entry without
  // '=' is compared as a whole.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string key = text.substr(0, text.find('='));
    if (!options.env.count(key)) launch.env.push_back(std::move(text));
  }
  // Caller values follow in key order; ENV_REMOVED keys were dropped above and are simply not
  // added.
  for (const auto& [key, value] : options.env)
    if (value != ENV_REMOVED) launch.env.push_back(key + "=" + value);
  launch.program = lookup(launch.args[0], launch.env);
  for (auto& arg : launch.args) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  for (auto& entry : launch.env) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
  return launch;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_fail(int report) {
  // errno is saved first so write() cannot change it; the parent reads these 4 bytes as the start
  // error.
  int code = errno;
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(CHILD_FAILED);
}

// in/out/err are the descriptors that become 0, 1 and 2; tied asks for our process group and death
// signal; parent is the pid getppid() must still match.
struct ChildSetup {
  int in = -1, out = -1, err = -1;
  const char* folder = nullptr;
  // Only start_detached clears tied.
  bool tied = true;
  pid_t parent = 0;
};

// A detached program announces its own id first (8 bytes); an errno (4 bytes)
// may follow. The same process writes both, so they arrive in that order.
void announce_pid(int report) {
  int64_t pid = ::getpid();
  ssize_t ignored = ::write(report, &pid, sizeof pid);
  (void)ignored;
}

// Any failure reports errno over the report pipe and exits with CHILD_FAILED; success never
// returns because execve replaces the image.
[[noreturn]] void exec_child(const Launch& launch, const ChildSetup& setup, int report) {
  sigset_t none;
  // The signal mask is inherited from the forking thread, so it is cleared to give the program a
  // normal one.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // setpgid(0, 0) makes the child a group leader, so terminate() can signal -pid and reach
  // everything it starts.
  if (setup.tied) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report);
    // The parent may have died before prctl took effect.
    if (::getppid() != setup.parent) ::_exit(CHILD_FAILED);
  }
  // The three targets may be among the sources: take copies above 2 first.
  int in = ::fcntl(setup.in, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(setup.out, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(setup.err, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) child_fail(report);
  // dup2 leaves 0, 1 and 2 without FD_CLOEXEC, so they survive exec while the copies above 2 are
  // closed by it.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(report);
  if (setup.folder != nullptr && ::chdir(setup.folder) != 0) child_fail(report);
#ifdef SYS_close_range
  // Descriptors some library opened without O_CLOEXEC must not leak either.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  // Reached only when execve failed, with its errno still set.
  child_fail(report);
}

// A normal exit gives its own code; a signal gives 128 + signal, so SIGKILL (9) becomes 137; any
// other status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads the report pipe until the child execs (EOF) or reports an errno.
int read_report(int fd) {
  // On EOF before 4 bytes the result is 0, meaning success: an exec'd child closes the report pipe
  // without writing.
  int code = 0;
  size_t got = 0;
  while (got < sizeof code) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof code ? code : 0;
}

// O_CLOEXEC matters only for the parent's copy; the child's standard streams get theirs through
// dup2.
int open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  return fd;
}

}  // namespace

// Shared by the Process methods and the I/O thread; output, errors and io_done are guarded by
// mutex, the rest belong to the thread that started it or to the I/O thread.
struct Process::State {
  pid_t pid = -1;
  bool reaped = false;
  // Stays -1 until reaped, and also when another waiter reaped the child first.
  int code = -1;

  int out = -1, err = -1;      // our ends of captured streams
  int feed = -1;               // stdin pipe fed by the I/O thread
  int input = -1;              // stdin pipe written by the caller
  std::string pending_input;  // what the I/O thread still has to write
  // A byte written to wake_write ends io_loop at once, even with streams still open.
  int wake_read = -1, wake_write = -1;
  std::function<void(std::string_view)> on_output;

  std::thread io;
  std::mutex mutex;
  std::condition_variable changed;
  // True while no I/O thread runs, so waits never block on a thread that was never started;
  // start() sets it false just before creating one.
  bool io_done = true;
  std::string output, errors;

  void io_loop();
  void stop_io() noexcept;
  bool poll_exit(int timeout_ms);
  ~State();
};

void Process::State::io_loop() {
  // A child that closes its input must give us EPIPE, not kill us.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  size_t written = 0;
  char buffer[65536];
  // The poll set is rebuilt each round from the descriptors still open, and the loop ends once all
  // three are closed.
  while (out >= 0 || err >= 0 || feed >= 0) {
    pollfd fds[4];
    nfds_t count = 0;
    int* slots[4];
    for (int* fd : {&out, &err}) {
      if (*fd >= 0) {
        fds[count] = {*fd, POLLIN, 0};
        slots[count++] = fd;
      }
    }
    if (feed >= 0) {
      fds[count] = {feed, POLLOUT, 0};
      slots[count++] = &feed;
    }
    // wake_read is always the last slot, which the check below relies on.
    fds[count] = {wake_read, POLLIN, 0};
    slots[count++] = &wake_read;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[count - 1].revents != 0) break;  // stop_io
    for (nfds_t i = 0; i + 1 < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *slots[i];
      if (&fd == &feed) {
        // written counts how much of pending_input has already been sent; writes are non-blocking
        // and may be partial.
        std::string_view rest = std::string_view(pending_input).substr(written);
        ssize_t n = rest.empty() ? 0 : ::write(fd, rest.data(), rest.size());
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The feed closes after the last byte, giving the child EOF, or on any error such as
        // EPIPE.
        if (n < 0 || written == pending_input.size()) close_fd(fd);
        continue;
      }
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EOF or a read error closes that stream; the child and any descendants holding it have all
      // closed their ends.
      if (n <= 0) {
        close_fd(fd);
        continue;
      }
      std::string_view chunk(buffer, static_cast<size_t>(n));
      // The callback runs on this thread without the mutex; standard error is always collected.
      if (&fd == &out && on_output) {
        try {
          on_output(chunk);
        } catch (...) {
          // A failing consumer must not take the reader down with it.
        }
      } else {
        std::lock_guard lock(mutex);
        (&fd == &out ? output : errors).append(chunk);
      }
    }
  }
  close_fd(out);
  close_fd(err);
  close_fd(feed);
  // io_done is set under the mutex so waiters in wait_for cannot miss the notification.
  std::lock_guard lock(mutex);
  io_done = true;
  changed.notify_all();
}

void Process::State::stop_io() noexcept {
  // wake_write is -1 only when start() failed before handing the pipe over.
  if (wake_write >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wake_write, &byte, 1);
    (void)ignored;
  }
  if (io.joinable()) io.join();
}

// True once the child has ended (and is reaped).
bool Process::State::poll_exit(int timeout_ms) {
  // The timeout is a deadline for retrying a non-blocking waitpid, with pauses of 1, 2, 4, 8, 16,
  // then 20 ms; a timeout of 0 checks once.
  if (reaped) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int pause_ms = 1;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      code = decode_status(status);
      return true;
    }
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere (for example a SIGCHLD handler): nothing left to wait for.
      reaped = true;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(pause_ms, left.count())));
    pause_ms = std::min(pause_ms * 2, 20);
  }
}

Process::State::~State() {
  // The thread is stopped and joined first, so it never polls a descriptor closed below.
  stop_io();
  close_fd(out);
  close_fd(err);
  close_fd(feed);
  close_fd(input);
  close_fd(wake_read);
  close_fd(wake_write);
}

Process Process::start(ProcessOptions options) {
  // Argument errors and a failed PATH lookup are thrown here, before anything is forked.
  Launch launch = prepare(options);
  auto state = std::make_unique<State>();
  state->on_output = std::move(options.on_output);

  Pipe report;
  Pipe wake;
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  int null_in = -1, null_out = -1;
  // Closes the /dev/null descriptors in the parent on every path; the child has its own copies by
  // then.
  struct Closer {
    int& fd;
    ~Closer() { close_fd(fd); }
  } close_in{null_in}, close_out{null_out};

  ChildSetup setup;
  setup.parent = ::getpid();
  if (options.input || options.keep_input_open) {
    in_pipe.emplace();
    setup.in = in_pipe->read;
  } else {
    setup.in = null_in = open_null(O_RDONLY);
  }
  auto route = [&](Stream mode, std::optional<Pipe>& pipe, int inherited) {
    switch (mode) {
      case Stream::capture:
        pipe.emplace();
        return pipe->write;
      case Stream::inherit:
        // Inherit passes our own 1 or 2 straight through, and dup2 turns it into the child's
        // stream.
        return inherited;
      case Stream::discard:
        if (null_out < 0) null_out = open_null(O_WRONLY);
        return null_out;
    }
    return inherited;
  };
  setup.out = route(options.output, out_pipe, 1);
  setup.err = route(options.errors, err_pipe, 2);
  if (!options.working_directory.empty()) setup.folder = options.working_directory.c_str();

  pid_t pid = ::fork();
  if (pid < 0) throw ProcessStartError(errno, options.args[0]);
  if (pid == 0) exec_child(launch, setup, report.write);

  // Without closing our copy the parent would never see EOF, and read_report would block forever
  // after a successful exec.
  close_fd(report.write);
  int failure = read_report(report.read);
  if (failure != 0) {
    int status = 0;
    // The failed child is reaped before throwing so it does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError(failure, options.args[0]);
  }
  state->pid = pid;
  if (in_pipe) {
    close_fd(in_pipe->read);
    if (options.keep_input_open) {
      // With keep_input_open the caller owns a blocking write end, used through write_input.
      std::swap(state->input, in_pipe->write);
    } else if (options.input->empty()) {
      // An empty input is closed at once so the child sees EOF on its first read.
      close_fd(in_pipe->write);
    } else {
      ::fcntl(in_pipe->write, F_SETFL, O_NONBLOCK);
      state->pending_input = std::move(*options.input);
      std::swap(state->feed, in_pipe->write);
    }
  }
  if (out_pipe) {
    // Our copies of the child's write ends must go, or the reader would never see EOF.
    close_fd(out_pipe->write);
    std::swap(state->out, out_pipe->read);
  }
  if (err_pipe) {
    close_fd(err_pipe->write);
    std::swap(state->err, err_pipe->read);
  }
  std::swap(state->wake_read, wake.read);
  std::swap(state->wake_write, wake.write);
  if (state->out >= 0 || state->err >= 0 || state->feed >= 0) {
    state->io_done = false;
    // The raw pointer stays valid because State lives on the heap and moves of Process move only
    // the unique_ptr; ~State joins this thread.
    state->io = std::thread([raw = state.get()] { raw->io_loop(); });
  }
  Process process;
  process.state_ = std::move(state);
  return process;
}

Process::~Process() {
  if (!state_) return;
  bool io_running;
  {
    std::lock_guard lock(state_->mutex);
    io_running = !state_->io_done;
  }
  // A reaped child whose streams are still open has descendants holding them; terminate's group
  // kill ends those too.
  if (!state_->reaped || io_running) terminate();
  close_input();
  // Waits up to 2 seconds for the SIGKILL to take effect before falling back to a blocking
  // waitpid.
  state_->poll_exit(2000);
  if (!state_->reaped) {
    // SIGKILL cannot be ignored; this only waits out the kernel.
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // ~State then wakes and joins the I/O thread.
  state_.reset();
}

Process::Process() = default;
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The old state moves into dying, whose destructor kills and reaps the old child when this
    // block ends.
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

int64_t Process::pid() const { return state_ ? state_->pid : -1; }

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  // One deadline covers reaping and stream completion: with 100 ms and an exit at 30 ms, the
  // streams have the remaining 70 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  // The milliseconds are clamped to fit poll_exit's int parameter.
  if (!state_->poll_exit(static_cast<int>(std::min<long long>(left(), INT32_MAX)))) return std::nullopt;
  {
    std::unique_lock lock(state_->mutex);
    // The child may be reaped while its streams are still open; then this returns nullopt, and a
    // later call finds it reaped at once.
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->io_done; })) return std::nullopt;
  }
  if (state_->io.joinable()) state_->io.join();
  return state_->code;
}

int Process::wait() {
  while (true) {
    // Waits in 24-hour slices; a Process with no state returns -1.
    if (auto code = wait_for(std::chrono::hours(24))) return *code;
    if (!state_) return -1;
  }
}

void Process::terminate() noexcept {
  if (!state_ || state_->pid <= 0) return;
  // The whole process group: what the child started goes too. Once the child
  // is reaped its group id can only still be in use by its own descendants.
  ::kill(-state_->pid, SIGKILL);
  // Once reaped the pid may belong to an unrelated process, so it is signalled only before that.
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

std::optional<int> Process::exit_code() const {
  if (!state_ || !state_->reaped) return std::nullopt;
  return state_->code;
}

std::string Process::take_output() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  // The buffer is emptied, so a second call returns only bytes that arrived since; with on_output
  // set it stays empty.
  return std::exchange(state_->output, {});
}

std::string Process::take_errors() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->errors, {});
}

bool Process::write_input(std::string_view bytes) {
  if (!state_ || state_->input < 0) return false;
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE is blocked only on this thread and for this call, so a closed reader shows up as
  // EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool ok = true;
  // A blocking loop that handles partial writes and stops at the first error.
  while (!bytes.empty()) {
    ssize_t n = ::write(state_->input, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      if (errno == EPIPE) {
        // Take the pending SIGPIPE off this thread before unblocking it.
        timespec none{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &none);
      }
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void Process::close_input() noexcept {
  // The child sees EOF on its input once this closes our end.
  if (state_) close_fd(state_->input);
}

int64_t start_detached(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = args;
  // Only args are set, so the program inherits our environment unchanged.
  Launch launch = prepare(options);
  Pipe report;
  int null_in = open_null(O_RDONLY);
  int null_out = open_null(O_WRONLY);
  ChildSetup setup;
  setup.in = null_in;
  setup.out = setup.err = null_out;
  // Untied: no process group of its own and no death signal.
  setup.tied = false;
  // Double fork: the program is re-parented to init, so it is never our zombie
  // and never gets our death signal.
  pid_t middle = ::fork();
  if (middle < 0) {
    int code = errno;
    ::close(null_in);
    ::close(null_out);
    throw ProcessStartError(code, args[0]);
  }
  if (middle == 0) {
    ::setsid();
    pid_t program = ::fork();
    // A failed second fork sends only the 4-byte errno, with no id before it.
    if (program < 0) child_fail(report.write);
    if (program == 0) {
      // announce_pid runs in the program's own process, so the id is that of the program, not of
      // the middle process.
      announce_pid(report.write);
      exec_child(launch, setup, report.write);
    }
    ::_exit(0);
  }
  ::close(null_in);
  ::close(null_out);
  // read() below returns EOF only once the program has exec'd or exited, because its copy of the
  // report pipe closes on exec.
  close_fd(report.write);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Read everything: the middle's id record, then the program's errno if exec failed.
  std::string data;
  char buffer[64];
  while (true) {
    ssize_t n = ::read(report.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // 4 bytes: the middle process failed; 8: started; 12: started, exec failed.
  int64_t pid = -1;
  if (data.size() >= sizeof pid) {
    std::memcpy(&pid, data.data(), sizeof pid);
    data.erase(0, sizeof pid);
  }
  if (pid < 0 || !data.empty()) {
    // ECHILD stands in when no errno arrived; with 4 bytes alone, pid stays -1 and those bytes
    // become the code.
    int code = ECHILD;
    if (data.size() >= sizeof(int)) std::memcpy(&code, data.data(), sizeof code);
    throw ProcessStartError(code, args[0]);
  }
  return pid;
}

// The disposition is process-wide; exec_child restores the default in each child.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

// Linux keeps the running executable's path as the /proc/self/exe symlink.
fs::path current_executable_path() { return fs::read_symlink("/proc/self/exe"); }

int64_t current_process_id() { return ::getpid(); }

bool process_running(int64_t pid) {
  // kill with 0 or a negative id would address process groups, so those are refused first.
  if (pid <= 0) return false;
  // Signal 0 only asks; EPERM means it exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace arvendo
