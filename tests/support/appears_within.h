#pragma once
// Waits for a file that another process writes (in one rename) to exist.
#include <chrono>
#include <filesystem>
#include <thread>

namespace arvendo::test {

inline bool appears_within(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace arvendo::test
