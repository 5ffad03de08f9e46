/*
 * Holds the parts shared by the platform files: the start error type and a one-call run with a
 * time-out built on Process.
 */
#include "platform/process.h"

namespace arvendo {

// The message gives program and code, for example "cannot start foo (code 2)".
ProcessStartError::ProcessStartError(int os_code, const std::string& program)
    : std::system_error(std::error_code(os_code, std::system_category()),
                        "cannot start " + program + " (code " + std::to_string(os_code) + ")") {}

ProcessResult run_and_capture(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::chrono::milliseconds timeout, std::optional<std::string> input) {
  ProcessOptions options;
  options.args = args;
  options.env = env;
  options.input = std::move(input);
  Process child = Process::start(std::move(options));
  ProcessResult result;
  if (auto code = child.wait_for(timeout)) {
    result.exit_code = *code;
  } else {
    result.timed_out = true;
    // terminate kills the process group, so the reader sees EOF; wait then reaps and completes the
    // streams, while exit_code stays -1.
    child.terminate();
    child.wait();
  }
  result.output = child.take_output();
  result.errors = child.take_errors();
  return result;
}

}  // namespace arvendo
