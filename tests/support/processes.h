#pragma once
// Live processes by command line (Linux /proc): for tests that must prove no
// child, a browser's helpers included, outlived what started it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace arvendo::test {

// Live (not zombie) processes whose command line contains `needle`.
inline int processes_mentioning(const std::string& needle) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (!zombie && text.find(needle) != std::string::npos) ++found;
  }
  return found;
}

// The same, once the count reached zero or `limit` passed: a browser's
// helpers end a moment after the browser itself.
inline int processes_left_mentioning(const std::string& needle,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int left = processes_mentioning(needle);
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_mentioning(needle);
  }
  return left;
}

}  // namespace arvendo::test
