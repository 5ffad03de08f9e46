// Stands in for a program the agent starts (Windows PowerShell, a Chrome that
// stays open) in tests, on Linux and under Wine alike. Copied where the agent
// looks for the program, it reads what to do from the JSON file beside it
// (its own path + ".json"):
//   {"log": PATH, "payload_env": NAME, "out": TEXT, "err": TEXT,
//    "exit": N, "sleep_ms": N}
// It records its arguments (PATH.args, one per line), the payload variable
// (PATH.payload), PSModulePath (PATH.modules, "unset" when absent) and its
// process id (PATH.pid, written last), then writes `out` and `err`, sleeps
// (ending early once PATH.stop exists) and exits with `exit`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as given: no line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  fs::path self = arvendo::current_executable_path();
  auto text = arvendo::read_file(fs::path(self) += ".json");
  if (!text) return 90;
  auto behaviour = arvendo::parse_json(*text);
  if (!behaviour || !behaviour->is_object()) return 91;
  const std::string log = behaviour->value("log", "");
  if (!log.empty()) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    arvendo::write_text_file(arvendo::path_from_utf8(log + ".args"), args);
    auto payload = arvendo::environment_variable(behaviour->value("payload_env", ""));
    arvendo::write_text_file(arvendo::path_from_utf8(log + ".payload"), payload.value_or(""));
    auto modules = arvendo::environment_variable("PSModulePath");
    arvendo::write_text_file(arvendo::path_from_utf8(log + ".modules"), modules.value_or("unset"));
    const fs::path pid = arvendo::path_from_utf8(log + ".pid");
    fs::path temporary = pid;
    temporary += ".tmp";
    arvendo::replace_file_atomically(pid, temporary, std::to_string(arvendo::current_process_id()));
  }
  const std::string out = behaviour->value("out", "");
  const std::string err = behaviour->value("err", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour->value("sleep_ms", 0));
  const fs::path stop = arvendo::path_from_utf8(log + ".stop");
  while (std::chrono::steady_clock::now() < until && (log.empty() || !fs::exists(stop)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return behaviour->value("exit", 0);
}
