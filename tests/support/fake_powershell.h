#pragma once
// A compiled stand-in for Windows PowerShell (fake_program.cpp), installed
// as powershell.exe under a test SystemRoot, where the agent looks for it.
// It records how it was started, then answers as told.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

#ifndef ARVENDO_FAKE_PROGRAM
#error "ARVENDO_FAKE_PROGRAM must name the fake_program executable"
#endif

namespace arvendo::test {

struct PowerShellAnswer {
  std::string out;   // standard output
  std::string err;   // standard error
  int exit = 0;
  int sleep_ms = 0;  // before exiting
};

class FakePowerShell {
 public:
  // `payload_env`: the variable whose value is recorded as the payload.
  FakePowerShell(const std::filesystem::path& system_root, std::string payload_env, const PowerShellAnswer& answer = {})
      : log_(system_root / "log"),
        program_(system_root / "System32/WindowsPowerShell/v1.0/powershell.exe"),
        payload_env_(std::move(payload_env)) {
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file(path_from_utf8(ARVENDO_FAKE_PROGRAM), program_,
                               std::filesystem::copy_options::overwrite_existing);
    answer_with(answer);
  }

  void answer_with(const PowerShellAnswer& answer) {
    Json behaviour = {{"log", utf8_from_path(log_)}, {"payload_env", payload_env_}, {"out", answer.out},
                      {"err", answer.err},           {"exit", answer.exit},         {"sleep_ms", answer.sleep_ms}};
    write_text_file(std::filesystem::path(program_) += ".json", dump_json(behaviour));
  }

  // Forgets what an earlier start recorded.
  void forget() const {
    for (const char* suffix : {".args", ".payload", ".modules", ".pid"}) std::filesystem::remove(with(suffix));
  }
  bool ran() const { return std::filesystem::exists(with(".args")); }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::ifstream in(with(".args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string payload_text() const { return read_file(with(".payload")).value_or(""); }
  Json payload() const { return Json::parse(payload_text()); }
  // PSModulePath as the program saw it ("unset" when absent).
  std::string modules() const { return read_file(with(".modules")).value_or("(not run)"); }

 private:
  std::filesystem::path with(const char* suffix) const { return std::filesystem::path(log_) += suffix; }

  std::filesystem::path log_, program_;
  std::string payload_env_;
};

}  // namespace arvendo::test
