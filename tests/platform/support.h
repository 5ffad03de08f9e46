#pragma once
// Helpers shared by the platform tests: scratch folders, environment changes
// undone at the end of a test, and this program's own child modes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace arvendo::testing_support {

// A fresh folder under the system temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt removes) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);

// argv that runs this test program in one of its child modes.
std::vector<std::string> child_args(const std::vector<std::string>& mode);

bool process_alive(int64_t pid);

// What Wine does not emulate is worded in support/windows_skips.h, with the
// other reasons a test is skipped on Windows.

// Ends a process by id (a detached program a test started).
void kill_process(int64_t pid);

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

}  // namespace arvendo::testing_support
