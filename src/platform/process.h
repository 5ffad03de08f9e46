#pragma once
// Child processes: an argument vector (never a shell line), extra environment
// variables, an optional working folder, standard streams captured, inherited
// or discarded, and waits with a time-out. Arguments, variables and program
// names are UTF-8, like every narrow string that crosses this layer (Windows
// receives them as UTF-16); captured output is the child's bytes as they came.
//
// A child started through Process ends with us: on Windows it runs without a
// console window inside a Job Object that kills the whole tree when the last
// handle closes; on Linux it gets PR_SET_PDEATHSIG (SIGKILL) and its own
// process group. PR_SET_PDEATHSIG follows the *thread* that started the child,
// so start long-lived children from a thread that outlives them.
// start_detached() is for programs that must outlive us (the user's Chrome).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace arvendo {

enum class Stream { capture, inherit, discard };

// An environment value that removes the variable from a child's
// environment: a lone NUL byte, which no real value can hold.
inline const std::string ENV_REMOVED(1, '\0');

struct ProcessOptions {
  // args[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> args;
  // Added to (or replacing) the variables inherited from us; ENV_REMOVED as a
  // value leaves the variable out.
  std::map<std::string, std::string> env;
  // Empty: our own working folder.
  std::filesystem::path working_directory;
  Stream output = Stream::capture;  // standard output
  Stream errors = Stream::capture;  // standard error
  // Written to the child's standard input, which is then closed. Without it
  // the child reads an empty input, unless keep_input_open is set: then the
  // caller writes with Process::write_input and ends with close_input.
  std::optional<std::string> input;
  bool keep_input_open = false;
  // With output == Stream::capture: receives standard output in chunks as they
  // arrive (on a reader thread) instead of collecting it for take_output().
  std::function<void(std::string_view)> on_output;
};

// The child could not be started. os_code() is the Windows error (for example
// 2 ERROR_FILE_NOT_FOUND, 577 ERROR_INVALID_IMAGE_HASH) or the errno on Linux.
class ProcessStartError : public std::system_error {
 public:
  ProcessStartError(int os_code, const std::string& program);
  int os_code() const noexcept { return code().value(); }
};

class Process {
 public:
  Process();
  // Throws ProcessStartError, or std::invalid_argument for an empty argument
  // vector or a NUL byte inside an argument or variable.
  static Process start(ProcessOptions options);
  // A child still running is killed (with its tree) and reaped.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  explicit operator bool() const { return state_ != nullptr; }
  int64_t pid() const;
  // The exit code once the child has ended and its captured streams are
  // complete; nullopt when that did not happen within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  // Ends the child and everything it started, at once (TerminateJobObject /
  // SIGKILL to its process group). Does not wait; a later wait gives the code
  // (1 on Windows, 128 + signal on Linux).
  void terminate() noexcept;
  // The exit code if the child has already been seen to end.
  std::optional<int> exit_code() const;

  // Captured bytes; complete after a successful wait.
  std::string take_output();
  std::string take_errors();

  // Only with keep_input_open. write_input returns false once the child has
  // closed its end.
  bool write_input(std::string_view bytes);
  void close_input() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct ProcessResult {
  bool timed_out = false;  // the child was terminated after `timeout`
  int exit_code = -1;      // meaningful when !timed_out
  std::string output;
  std::string errors;
};

// Runs args with stdout and stderr captured and `input` (or an empty input) on
// stdin; a child still running after `timeout` is terminated.
ProcessResult run_and_capture(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              std::optional<std::string> input = std::nullopt);

// Starts a program that must outlive us (no job, no death signal, standard
// streams on the null device) and returns its process id.
int64_t start_detached(const std::vector<std::string>& args);

// Writing to a pipe or socket whose reader has gone fails (EPIPE) instead of
// ending the whole process with SIGPIPE; children start with the default
// again. Windows has no such signal: nothing to do there.
void ignore_broken_pipes();

// The full path of the running executable.
std::filesystem::path current_executable_path();

// The id of this process.
int64_t current_process_id();

// Whether a process with this id is running (one that has ended, or an id
// no process has, is not).
bool process_running(int64_t pid);

}  // namespace arvendo
