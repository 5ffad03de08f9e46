#pragma once
// Win32 plumbing shared by every way the platform layer starts a child
// (Process, start_detached, DebugPipeProcess): the command line, the
// environment block, the list of inherited handles and the Job Object.
// Windows only; not a facility of its own.
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace arvendo::win32 {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The command line that CommandLineToArgvW and the C runtime split back into
// exactly `args` (UTF-8). args[0] is the program, quoted whole. Throws
// std::invalid_argument for no arguments, a NUL byte or invalid UTF-8, a
// quote in the program name, or a .bat/.cmd program (cmd.exe would parse the
// arguments, and no quoting makes that safe).
std::wstring command_line(const std::vector<std::string>& args);

// Our environment with `overrides` applied (names compare without case),
// sorted by name as Windows expects of a Unicode environment block.
std::vector<wchar_t> environment_block(const Environment& overrides);

// A Job Object that ends every process in it when its last handle closes.
// `breakaway_ok` lets a program that must outlive us leave it. Throws
// std::system_error when the job cannot be made.
HANDLE kill_on_close_job(bool breakaway_ok);

struct Start {
  std::vector<std::string> args;
  Environment environment;
  std::filesystem::path working_directory;  // empty: ours
  // The application to run, when it must not be looked up from args[0].
  std::filesystem::path application;
  // Only these handles reach the child; none when empty.
  std::vector<HANDLE> inherit;
  STARTUPINFOW startup{};  // flags, standard handles, C runtime descriptors
  DWORD flags = 0;         // added to CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT
};

// Starts the child suspended, with exactly `inherit` inherited. Throws
// std::system_error carrying the Windows error code when it cannot start.
PROCESS_INFORMATION create_suspended(const Start& start);

// Puts a suspended child into `job` and lets it run; a child that cannot be
// put there is ended instead and std::system_error thrown: it must never run
// outside the job that is meant to end it. Closes the thread handle.
void run_in_job(HANDLE job, PROCESS_INFORMATION& info);

}  // namespace arvendo::win32
