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

// True when this Windows program runs under Wine (always false on Linux).
bool under_wine();

// What Wine does not emulate, in one place. Tests that depend on one of these
// hold only on real Windows and are skipped under Wine with its reason.
namespace wine_gap {
inline constexpr const char* REPARSE_POINTS =
    "Wine neither makes reparse points (FSCTL_SET_REPARSE_POINT is not supported) nor reports them";
inline constexpr const char* FILE_DACLS = "Wine accepts a DACL but does not keep it on this file system";
inline constexpr const char* DPAPI_USER_BINDING = "Wine's DPAPI uses one fixed key for every user and prefix";
inline constexpr const char* REPLACE_OPEN_FILE =
    "Wine cannot replace a file that is open, even with delete sharing, and lacks the POSIX rename";
}  // namespace wine_gap
#define SKIP_UNDER_WINE(gap) \
  if (::arvendo::testing_support::under_wine()) GTEST_SKIP() << (gap)

// Ends a process by id (a detached program a test started).
void kill_process(int64_t pid);

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

}  // namespace arvendo::testing_support
