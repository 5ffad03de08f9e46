#pragma once
// Keys made at run time and manifests signed with them, for the update tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/environment.h"
#include "updates/release_signing.h"

namespace arvendo::testing {

struct ReleaseKey {
  std::string pem = ed25519_generate_private_pem();
  std::string public_key = ed25519_public_key(pem);
};

// A manifest that passes every check for installed version 0.2.20 and a
// highest sequence of at most 5.
inline Json valid_manifest() {
  using namespace std::chrono_literals;
  return Json{{"product", "arvendo-windows"},
              {"platform", "windows-x64"},
              {"version", "0.2.21"},
              {"minimum_version", "0.2.20"},
              {"sequence", 5},
              {"expires_at", format_iso8601(utc_now() + 24h)},
              {"download_path", "/oauth/local-agent/releases/0.2.21/Arvendo.zip"},
              {"sha256", std::string(64, 'a')},
              {"size", 1000}};
}

// Signs exactly these payload bytes.
inline Json envelope_of_bytes(const ReleaseKey& key, std::string_view payload) {
  return sign_manifest_envelope(key.pem, payload);
}
inline Json envelope_of(const ReleaseKey& key, const Json& manifest) {
  return envelope_of_bytes(key, dump_json(manifest));
}

// The ProtocolError message `f` fails with, or a marker text when it does not.
inline std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(accepted)";
}

// A fresh folder under the system temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("arvendo-updates-" + random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    remove_tree(path_, ec);  // never into a link a test planted
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = environment_variable(name);
    set_environment(name, value);
  }
  ~ScopedEnv() {
    if (old_) set_environment(name_, *old_);
    else unset_environment(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace arvendo::testing
