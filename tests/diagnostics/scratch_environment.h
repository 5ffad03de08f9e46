#pragma once
// A scratch folder for one test program, and the process environment the
// checks run in: HOME, the temporary folder and the secret store's key
// folder all inside it, headless Chromium when the machine has it.
#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/environment.h"

namespace arvendo::test {

class Scratch {
 public:
  Scratch() {
    root_ = std::filesystem::temp_directory_path() / ("arvendo-diagnostics-test-" + random_hex(6));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "tmp");
    set_environment("HOME", utf8_from_path(root_ / "home"));
    set_environment("XDG_CONFIG_HOME", utf8_from_path(root_ / "home" / ".config"));
    set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(root_ / "keys"));
    // The checks' own temporary folders land here, so a test can see that
    // none is left behind (TMP and TEMP are where Windows looks).
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_environment(name, utf8_from_path(root_ / "tmp"));
    set_environment("ARVENDO_HEADLESS", "1");
    if (std::filesystem::exists("/usr/lib/chromium/chromium") && !environment_variable("ARVENDO_CHROME"))
      set_environment("ARVENDO_CHROME", "/usr/lib/chromium/chromium");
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
    if (auto old = environment_variable(name)) saved_ = *old, had_ = true;
    set_environment(name, value);
  }
  ~ScopedEnv() {
    if (had_)
      set_environment(name_, saved_);
    else
      unset_environment(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace arvendo::test
