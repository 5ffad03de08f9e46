#pragma once
// A browser child process that speaks the DevTools protocol over a pipe
// (--remote-debugging-pipe): the browser reads commands from its descriptor 3
// and writes replies and events to its descriptor 4. On Windows the two pipe
// handles reach the child as the C runtime's inherited descriptors 3 and 4.
//
// The process is always reaped: kill() and the destructor end it (with the
// whole process group on Linux, the Job Object on Windows) and wait for it.
// Should the agent itself die, the browser goes too: on Linux when the thread
// that started it ends (PR_SET_PDEATHSIG), on Windows when the last handle
// of its Job Object closes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvendo {

class DebugPipeProcess {
 public:
  struct Options {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // without the program name; UTF-8
    // Variables set (or replaced) in the child's environment, e.g. HOME for
    // tests; UTF-8.
    std::vector<std::pair<std::string, std::string>> environment;
    // Keep the browser's standard error (otherwise it goes to the null device).
    bool keep_stderr = false;
  };

  // Starts the process; throws std::system_error when it cannot be started.
  explicit DebugPipeProcess(const Options& options);
  ~DebugPipeProcess();  // kill() and reap
  DebugPipeProcess(const DebugPipeProcess&) = delete;
  DebugPipeProcess& operator=(const DebugPipeProcess&) = delete;

  // Writes all bytes to the browser's command pipe. False when the pipe is
  // broken (the browser is gone). Safe to call from one thread at a time.
  bool write_all(std::string_view bytes);
  // Blocks until bytes arrive on the reply pipe; 0 at end of file or error.
  // Meant for one reader thread; kill() makes it return.
  size_t read_some(char* buffer, size_t size);
  // Waits up to `limit` for the process to end by itself; true when it has
  // ended (and is reaped).
  bool wait_exit(std::chrono::milliseconds limit);
  // Forcibly ends the browser and everything it started, then reaps it.
  void kill() noexcept;
  bool exited();
  long pid() const { return pid_; }

 private:
  long pid_ = 0;
  bool reaped_ = false;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when Chrome must run with --no-sandbox (running as root on Linux).
bool browser_needs_no_sandbox();

}  // namespace arvendo
