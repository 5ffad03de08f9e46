/*
 * Scratch picks a random folder name under the system temp directory and holds two ScopedEnv
 * guards that point environment variables into that folder. Its destructor drops the guards before
 * it deletes the tree. read_bytes and write_bytes move whole files as raw bytes.
 */
#pragma once
// A scratch data root for the Chrome integration tests: LOCALAPPDATA and the
// secret store's key folder point into a fresh folder, removed at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "common/text.h"
#include "platform/environment.h"

namespace arvendo::chrome_testing {

// Sets or unsets one environment variable for the guard's lifetime, then puts back what was there
// before. A variable that was absent at first is unset again, not left empty, because previous_
// stays nullopt.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    previous_ = environment_variable(name_);
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) set_environment(name_, *value);
    else unset_environment(name_);
  }
  std::string name_;
  std::optional<std::string> previous_;
};

class Scratch {
 public:
  Scratch()
      : path_(make()),
        local_(std::make_unique<ScopedEnv>("LOCALAPPDATA", utf8_from_path(path_ / "local"))),
        keys_(std::make_unique<ScopedEnv>("ARVENDO_SECRET_KEY_DIR", utf8_from_path(path_ / "keys"))) {}
  // Releases keys_ and then local_, the reverse of construction, before the folder goes. Removal
  // errors go into an error_code, so a locked file cannot make the destructor throw.
  ~Scratch() {
    keys_.reset();
    local_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The data root as the code under test sees it.
  std::filesystem::path data_root() const { return path_ / "local" / "Arvendo"; }
  std::filesystem::path bridge_root() const { return data_root() / "chrome-bridge"; }

 private:
  // The name joins two random_device draws as decimal text, e.g. 123 and 456 give
  // arvendo-chrome-123456. create_directories throws on failure, so a Scratch never exists without
  // its folder.
  static std::filesystem::path make() {
    std::random_device device;
    auto path = std::filesystem::temp_directory_path() /
                ("arvendo-chrome-" + std::to_string(device()) + std::to_string(device()));
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path path_;
  std::unique_ptr<ScopedEnv> local_;
  std::unique_ptr<ScopedEnv> keys_;
};

// If the file cannot be opened, nothing is streamed and the result is an empty string.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Makes any missing parent folders and truncates an existing file, so afterwards the file holds
// exactly bytes.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

}  // namespace arvendo::chrome_testing
