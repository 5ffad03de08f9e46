// Test entry point with child modes: the process and lock tests start this
// same program as a real child, so the tests need no other executable (under
// Wine, neither a Linux tool nor a script could stand in).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/utf.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace arvendo::testing_support {

// Each folder gets a random name under the temp directory and is created at once.
ScratchFolder::ScratchFolder() {
  std::random_device device;
  path_ = fs::temp_directory_path() / ("arvendo-platform-" + std::to_string(device()) + std::to_string(device()));
  fs::create_directories(path_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  remove_tree(path_, ignored);
}

std::optional<std::string> get_env(const std::string& name) { return environment_variable(name); }

// A nullopt value removes the variable; any other value replaces it.
void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Values are UTF-8: _wputenv_s updates the C runtime's copy and the
  // process environment block alike.
  std::wstring wide_value = value ? utf16_from_utf8<wchar_t>(*value) : std::wstring();
  // For nullopt, wide_value is empty, and _wputenv_s with an empty value removes the variable.
  _wputenv_s(utf16_from_utf8<wchar_t>(name).c_str(), wide_value.c_str());
#else
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
#endif
}

// The previous value, or its absence as nullopt, is read before the change so the destructor can
// restore it exactly.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

// The child is this program again: argv[1] is "--child" and the mode words follow, which
// child_main reads from args[2] on.
std::vector<std::string> child_args(const std::vector<std::string>& mode) {
  std::vector<std::string> args{utf8_from_path(current_executable_path()), "--child"};
  args.insert(args.end(), mode.begin(), mode.end());
  return args;
}

// On Windows a zero-timeout wait returns WAIT_TIMEOUT only while the process runs; a process that
// cannot be opened counts as not alive.
bool process_alive(int64_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in /proc stat is in parentheses and may itself contain ')', so the last one
  // is used; the state letter follows one space later, as in "12 (a b) S ...".
  auto close = line.rfind(')');
  // A zombie has ended; only its parent has not collected it yet.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
#endif
}

// Windows waits up to 10 s for the process to end; SIGKILL is sent without waiting.
void kill_process(int64_t pid) {
#ifdef _WIN32
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Binary mode returns the bytes unchanged; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Truncation replaces any earlier contents, so a rewrite leaves only the new bytes.
void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

}  // namespace arvendo::testing_support

namespace {

using namespace arvendo;

// Two lowercase digits per byte, high nibble first: byte 0x4a becomes "4a".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

// The arguments exactly as the operating system handed them over (on Windows
// parsed from the raw command line, in UTF-8), one hex line each.
std::vector<std::string> raw_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // size counts the terminating null, so the string gets size - 1 bytes; a failed conversion
    // returns 0 and leaves it empty.
    std::string text(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    args.push_back(text);
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

int child_main(int argc, char** argv) {
#ifdef _WIN32
  // Binary mode stops CRLF translation, so cat and the exact-output modes pass bytes through
  // unchanged.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args = raw_arguments(argc, argv);
  // args[0] is the program and args[1] is "--child", so the mode is args[2].
  const std::string mode = args.size() > 2 ? args[2] : "";
  if (mode == "args") {
    // One hex line per argument lets the parent compare exact bytes, including spaces, quotes and
    // non-ASCII.
    for (size_t i = 3; i < args.size(); ++i) std::cout << hex(args[i]) << "\n";
    return 0;
  }
  if (mode == "env") {
    auto value = environment_variable(args.at(3));
    // Exit code 3 tells an unset variable apart from an empty one, which prints nothing and exits
    // 0.
    if (!value) return 3;
    std::cout << *value;
    return 0;
  }
  if (mode == "cwd") {
    std::cout << utf8_from_path(fs::current_path());
    return 0;
  }
  if (mode == "exit") {
    std::cout << "out";
    std::cerr << "err";
    // Writing to both streams before exiting with the requested code lets the parent check output,
    // error and exit status together.
    return std::atoi(args.at(3).c_str());
  }
  if (mode == "claim") {
    std::cout << "before" << std::flush;
    // "before" is flushed first; only "channel" is written through the returned FILE, and the
    // stray writes show where ordinary output goes once it has been claimed.
    std::FILE* channel = claim_standard_output();
    if (channel == nullptr) return 4;
    std::cout << "stray-cout" << std::flush;
    std::printf("stray-printf");
    std::fflush(stdout);
    std::fputs("channel", channel);
    std::fclose(channel);
    return 0;
  }
  if (mode == "cat") {
    // Copies standard input to standard output until end of input.
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "sleep") {
    // endl flushes, so the parent sees the child is running before it sleeps.
    std::cout << "sleeping" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args.at(3).c_str())));
    return 0;
  }
  if (mode == "lock") {
    try {
      // Prints "locked" and releases the lock when returning; a refusal exits 1 with the error's
      // text.
      FileLock lock(path_from_utf8(args.at(3)), "lock held");
      std::cout << "locked";
      return 0;
    } catch (const ProtocolError& error) {
      std::cout << "refused: " << error.what();
      return 1;
    }
  }
  if (mode == "detach") {
    // A program that must outlive us, started from inside our own job.
    try {
      // Prints what start_detached returns; a start failure exits 1 with the system code.
      std::cout << "started " << start_detached(testing_support::child_args({"sleep", "60000"})) << std::endl;
      return 0;
    } catch (const ProcessStartError& error) {
      std::cout << "refused " << error.os_code() << std::endl;
      return 1;
    }
  }
  if (mode == "tree") {
    // A grandchild that would outlive us if nothing ended it with us.
    ProcessOptions options;
    options.args = testing_support::child_args({"sleep", "60000"});
    options.output = Stream::discard;
    // The grandchild's output is discarded; its pid is printed and flushed so the parent can check
    // whether it ends along with this process.
    Process grandchild = Process::start(options);
    std::cout << grandchild.pid() << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  std::cerr << "unknown child mode " << mode << "\n";
  // 99 marks a mode this program does not know.
  return 99;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is chosen before InitGoogleTest, so gtest never parses or changes the child's
  // arguments.
  if (argc > 1 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  ignore_broken_pipes();  // as in every test program (tests/support/test_main.cpp)
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
