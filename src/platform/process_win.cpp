/*
 * Starts child programs with chosen standard streams and tracks them until they end. start builds
 * the child's three stream ends (a pipe, a copy of our own handle, or NUL) and creates the program
 * suspended. It then hands the program to a kill-on-close job and starts one thread per pipe that
 * is pumped in the background. State owns every handle and the buffered output; wait_for records
 * the exit code and then waits for the pump threads, so the output is complete when a code is
 * returned. The free functions below start programs outside any job and answer questions about
 * processes.
 */
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/process.h"
#include "platform/win32/child_process.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Resetting to nullptr makes a second call a no-op, so close_input and ~State can both close the
// same member.
void close_handle(HANDLE& handle) noexcept {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// Handles created with these attributes can be passed on, but only those named in the inherit list
// reach the child.
SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// Opens read-only for a child's input and write-only for its outputs; a failure carries the Win32
// error code.
HANDLE open_null(bool writing) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE handle = CreateFileW(L"NUL", writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &attributes, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "NUL");
  return handle;
}

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(HANDLE& parent, HANDLE& child, bool child_reads) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &attributes, 0)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreatePipe");
  }
  // With child_reads set, the child gets the read end, as for stdin, and we keep the write end;
  // for stdout and stderr it is the other way round.
  parent = child_reads ? write : read;
  child = child_reads ? read : write;
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
}

// The duplicate lets the child hold its own handle that can be closed apart from ours. With no
// standard handle, or a failed duplicate, the child writes to NUL instead.
HANDLE inherited_std(DWORD which) {
  HANDLE ours = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return open_null(true);
  }
  return copy;
}

// Child ends of the standard streams, closed once the child has them.
struct ChildHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  ~ChildHandles() {
    // start_detached puts one NUL handle in both out and err; clearing err keeps it from being
    // closed twice.
    if (err == out) err = nullptr;
    close_handle(in);
    close_handle(out);
    close_handle(err);
  }
};

// Starts the program suspended with exactly the three handles inherited.
PROCESS_INFORMATION create(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const fs::path& folder, const ChildHandles& handles, DWORD extra_flags) {
  win32::Start start;
  start.args = args;
  start.environment.assign(env.begin(), env.end());
  start.working_directory = folder;
  // Only these three handles are inherited, whatever else in this process is inheritable.
  start.inherit = {handles.in, handles.out, handles.err};
  start.startup.dwFlags = STARTF_USESTDHANDLES;
  start.startup.hStdInput = handles.in;
  start.startup.hStdOutput = handles.out;
  start.startup.hStdError = handles.err;
  start.flags = CREATE_NO_WINDOW | extra_flags;
  return win32::create_suspended(start);
}

}  // namespace

// Held through a unique_ptr, so its address stays fixed while the threads use it.
struct Process::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  // code means something only once ended is set.
  bool ended = false;
  int code = -1;

  // Each is nullptr when that stream is not captured, which is also what decides whether a reader
  // thread is started.
  HANDLE out = nullptr, err = nullptr;  // our ends of captured streams
  // At most one of feed and input is set by start: keep_input_open picks input.
  HANDLE feed = nullptr;                // stdin pipe fed by a writer thread
  HANDLE input = nullptr;               // stdin pipe written by the caller
  std::string pending_input;
  // When set, stdout chunks go to it on the reader thread and are not buffered.
  std::function<void(std::string_view)> on_output;
  std::vector<HANDLE> threads;

  // Guards output and errors between the reader threads and take_output/take_errors.
  std::mutex mutex;
  std::string output, errors;

  static unsigned __stdcall read_output(void* self) {
    static_cast<State*>(self)->read(static_cast<State*>(self)->out, true);
    return 0;
  }
  static unsigned __stdcall read_errors(void* self) {
    static_cast<State*>(self)->read(static_cast<State*>(self)->err, false);
    return 0;
  }
  static unsigned __stdcall write_input(void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view rest = state->pending_input;
    while (!rest.empty()) {
      DWORD written = 0;
      // Sends at most 1 << 20 = 1048576 bytes per call. A 3 MiB input takes three calls, and a
      // partial write only advances by what was written.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
      if (!WriteFile(state->feed, rest.data(), chunk, &written, nullptr)) break;  // the child closed its end
      rest.remove_prefix(written);
    }
    // Closing is what tells the child its input has ended.
    close_handle(state->feed);
    return 0;
  }

  // ReadFile blocks until data arrives; it fails or reports 0 once every write end is closed,
  // which ends the loop.
  void read(HANDLE pipe, bool is_output) {
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      std::string_view chunk(buffer, count);
      if (is_output && on_output) {
        try {
          on_output(chunk);
        } catch (...) {
          // A failing consumer must not take the reader down with it.
        }
      } else {
        std::lock_guard lock(mutex);
        (is_output ? output : errors).append(chunk);
      }
    }
  }

  // Each thread gets this State; its handle is kept so it can be waited for and closed.
  void spawn(unsigned(__stdcall* body)(void*)) {
    uintptr_t thread = _beginthreadex(nullptr, 0, body, this, 0, nullptr);
    if (thread == 0) throw std::system_error(errno, std::generic_category(), "thread");
    threads.push_back(reinterpret_cast<HANDLE>(thread));
  }

  // Succeeds only when every thread has ended, then closes and forgets the handles so later calls
  // return at once; a timeout leaves them in place.
  bool wait_threads(DWORD milliseconds) {
    if (threads.empty()) return true;
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, milliseconds);
    // WAIT_TIMEOUT and WAIT_FAILED both lie at or above WAIT_OBJECT_0 plus the count; with two
    // threads, any result of 2 or more means not finished.
    if (result >= WAIT_OBJECT_0 + threads.size()) return false;
    for (HANDLE& thread : threads) close_handle(thread);
    threads.clear();
    return true;
  }

  // The threads use this object's members, so they must end before anything is closed or freed.
  ~State() {
    if (!wait_threads(5000)) {
      // Something outside the job still holds a pipe: stop the blocked reads.
      for (HANDLE thread : threads) CancelSynchronousIo(thread);
      wait_threads(INFINITE);
    }
    close_handle(out);
    close_handle(err);
    close_handle(feed);
    close_handle(input);
    close_handle(process);
    close_handle(job);  // KILL_ON_JOB_CLOSE ends whatever is left of the tree
  }
};

Process Process::start(ProcessOptions options) {
  auto state = std::make_unique<State>();
  state->on_output = std::move(options.on_output);
  ChildHandles child;
  try {
    // keep_input_open gives the caller a pipe for write_input, input gives a writer thread a pipe,
    // and with neither the child reads NUL and sees end of input at once.
    if (options.input || options.keep_input_open) {
      make_pipe(options.keep_input_open ? state->input : state->feed, child.in, true);
    } else {
      child.in = open_null(false);
    }
    // Fills our end (capture only) and the child's end for one output stream.
    auto route = [&](Stream mode, HANDLE& parent, HANDLE& target, DWORD which) {
      switch (mode) {
        case Stream::capture:
          make_pipe(parent, target, false);
          break;
        case Stream::inherit:
          target = inherited_std(which);
          break;
        case Stream::discard:
          target = open_null(true);
          break;
      }
    };
    route(options.output, state->out, child.out, STD_OUTPUT_HANDLE);
    route(options.errors, state->err, child.err, STD_ERROR_HANDLE);
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), options.args.empty() ? std::string() : options.args[0]);
  }

  // The job exists before the child runs a single instruction (it starts
  // suspended), so nothing it starts can escape; a child that cannot be put
  // into it is not started at all. BREAKAWAY_OK lets a start_detached
  // program in the tree leave it.
  try {
    // The job is made before the program is created, so the program is never outside it.
    state->job = win32::kill_on_close_job(true);
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), options.args.empty() ? std::string() : options.args[0]);
  }
  // create's own exceptions pass through unchanged.
  PROCESS_INFORMATION info = create(options.args, options.env, options.working_directory, child, 0);
  try {
    win32::run_in_job(state->job, info);
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), options.args[0]);
  }
  state->process = info.hProcess;
  state->pid = info.dwProcessId;

  // An empty input needs no thread: closing feed now tells the child its input has ended.
  if (state->feed != nullptr) {
    if (options.input->empty()) {
      close_handle(state->feed);
    } else {
      state->pending_input = std::move(*options.input);
    }
  }
  try {
    // Threads start only once the program is in the job; a captured stream gets one reader, and
    // pending input gets one writer.
    if (state->out != nullptr) state->spawn(&State::read_output);
    if (state->err != nullptr) state->spawn(&State::read_errors);
    if (state->feed != nullptr) state->spawn(&State::write_input);
  } catch (...) {
    // If a thread cannot be started, the child is killed so that it does not run without its
    // pumps; the threads already started end once its pipe ends close.
    if (state->job != nullptr) TerminateJobObject(state->job, 1);
    else TerminateProcess(state->process, 1);
    throw;
  }
  Process process;
  process.state_ = std::move(state);
  return process;
}

// Kills the program if it has not been seen to end or if the pump threads are still running. It
// then waits up to 5 s before ~State closes everything.
Process::~Process() {
  if (!state_) return;
  if (!state_->ended || !state_->threads.empty()) terminate();
  close_input();
  WaitForSingleObject(state_->process, 5000);
  state_.reset();
}

Process::Process() = default;
Process::Process(Process&& other) noexcept = default;

// The old state is moved into a local whose destruction terminates and waits, so that happens
// before this returns; self-assignment changes nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// -1 for a default-constructed or moved-from Process.
int64_t Process::pid() const { return state_ ? static_cast<int64_t>(state_->pid) : -1; }

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Recomputes the time left before each wait, so both waits share one deadline. It is clamped to
  // INFINITE - 1, so a huge timeout never becomes an endless wait, and a deadline already past
  // gives 0, a poll.
  auto left = [&]() -> DWORD {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
  };
  if (!state_->ended) {
    if (WaitForSingleObject(state_->process, left()) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    // The DWORD is cast to int, so 3221225477 comes back as -1073741819.
    GetExitCodeProcess(state_->process, &code);
    state_->code = static_cast<int>(code);
    state_->ended = true;
  }
  // Waiting for the threads as well means the output buffers are complete when a code is returned.
  if (!state_->wait_threads(left())) return std::nullopt;
  return state_->code;
}

int Process::wait() {
  while (true) {
    // Waits in 24-hour slices; -1 only when there is no state.
    if (auto code = wait_for(std::chrono::hours(24))) return *code;
    if (!state_) return -1;
  }
}

void Process::terminate() noexcept {
  if (!state_) return;
  // The job kills the whole tree even after the direct child has ended; without a job only a live
  // child is killed.
  if (state_->job != nullptr) {
    TerminateJobObject(state_->job, 1);
  } else if (!state_->ended) {
    TerminateProcess(state_->process, 1);
  }
}

std::optional<int> Process::exit_code() const {
  // Only reports what a wait already saw; it never polls the process.
  if (!state_ || !state_->ended) return std::nullopt;
  return state_->code;
}

std::string Process::take_output() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  // Each byte is returned once; stays empty for stdout while on_output is set.
  return std::exchange(state_->output, {});
}

std::string Process::take_errors() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->errors, {});
}

// Only with keep_input_open. Blocks while the pipe is full, and returns false after close_input or
// once the child has closed its end.
bool Process::write_input(std::string_view bytes) {
  if (!state_ || state_->input == nullptr) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(state_->input, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void Process::close_input() noexcept {
  if (state_) close_handle(state_->input);
}

// All three streams go to NUL, with err sharing out's handle. No job holds the program, and its
// handles are dropped at once, so only the returned pid refers to it.
int64_t start_detached(const std::vector<std::string>& args) {
  ChildHandles child;
  try {
    child.in = open_null(false);
    child.out = open_null(true);
    child.err = child.out;
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), args.empty() ? std::string() : args[0]);
  }
  // Out of any job we are in (a batch worker runs in its supervisor's), so
  // that ending us never closes the user's program. A job that forbids
  // breaking away refuses with ERROR_ACCESS_DENIED; starting the program
  // inside it instead would tie it to our life, so that is a failed start.
  PROCESS_INFORMATION info = create(args, {}, {}, child, CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int64_t>(info.dwProcessId);
}

// Windows has no SIGPIPE.
void ignore_broken_pipes() {}

int64_t current_process_id() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool process_running(int64_t pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // ERROR_ACCESS_DENIED means the process exists even though we may not query it.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// Starts with MAX_PATH (260) characters and doubles to 520, 1040 and so on while
// GetModuleFileNameW fills the whole buffer, which marks a truncated path.
fs::path current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace arvendo
