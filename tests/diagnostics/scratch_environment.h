#pragma once
// A scratch folder for one test program, and the process environment the
// checks run in: HOME, the temporary folder and the secret store's key
// folder all inside it, headless Chromium when the machine has it.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "common/text.h"

namespace arvendo::test {

class Scratch {
 public:
  Scratch() {
    root_ = std::filesystem::temp_directory_path() / ("arvendo-diagnostics-test-" + random_hex(6));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "tmp");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    ::setenv("ARVENDO_SECRET_KEY_DIR", (root_ / "keys").c_str(), 1);
    // The checks' own temporary folders land here, so a test can see that
    // none is left behind.
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("ARVENDO_HEADLESS", "1", 1);
    if (std::filesystem::exists("/usr/lib/chromium/chromium") && ::getenv("ARVENDO_CHROME") == nullptr)
      ::setenv("ARVENDO_CHROME", "/usr/lib/chromium/chromium", 1);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Names in the temporary folder that begin with `prefix`.
  int leftovers(const std::string& prefix) const {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp()))
      if (utf8_from_path(entry.path().filename()).rfind(prefix, 0) == 0) ++found;
    return found;
  }

 private:
  std::filesystem::path root_;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, saved_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace arvendo::test
