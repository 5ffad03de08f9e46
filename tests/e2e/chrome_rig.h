#pragma once
// The rig of the extension's end-to-end tests: a private X display, a
// Chromium that runs on it with the companion extension loaded and our
// native host registered for its profile, and a look into its pages.
//
// The agent reaches that Chromium as it reaches a user's Chrome: chrome_path()
// names a small script (ARVENDO_CHROME) that starts Chromium again with the
// same profile folder, which hands the new tab to the running browser.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/debug_pipe.h"
#include "platform/process.h"

namespace arvendo::test {

// Xvfb on a display number it chooses itself (-displayfd), never a fixed one.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  // ":N"
  const std::string& display() const { return display_; }

 private:
  Process process_;
  std::string display_;
};

// Copies the extension folder `source` to `target` for a portal at
// `portal_origin` (the one origin the extension is granted), optionally with
// another version, and gives the extension's ID.
std::string stage_extension(const std::filesystem::path& source, const std::filesystem::path& target,
                            const std::string& portal_origin, const std::string& version = "");

// The extension ID of a manifest key (SHA-256 of the key bytes, 32 letters a-p).
std::string extension_id_of_key(const std::string& base64_key);

// The Chromium the rig runs: ARVENDO_TEST_CHROMIUM when set (the
// compatibility script names another build through it), else Debian's. Not
// ARVENDO_CHROME: the cases set that to the rig's own launcher.
std::filesystem::path rig_chromium();

// Chromium with a DevTools pipe, for the tests to look into its pages.
class Chromium {
 public:
  struct Options {
    std::filesystem::path executable = rig_chromium();
    std::filesystem::path profile;
    std::filesystem::path extension;
    std::string display;
    // Added to the browser's environment, and so to the native host's.
    std::map<std::string, std::string> environment;
  };

  explicit Chromium(Options options);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Registers the native host `name` at `host` for this profile only
  // (<profile>/NativeMessagingHosts/<name>.json), for `extension_id`.
  static void register_host(const std::filesystem::path& profile, const std::string& name,
                            const std::filesystem::path& host, const std::string& extension_id);

  // Writes an executable script that starts this Chromium again on the same
  // profile with the arguments it is given (and logs them to `log`).
  std::filesystem::path write_launcher(const std::filesystem::path& script, const std::filesystem::path& log) const;

  // Waits until the extension's service worker runs.
  void wait_for_extension(const std::string& extension_id, std::chrono::milliseconds limit);

  // URLs of the open tabs.
  std::vector<std::string> page_urls();
  // Evaluates `expression` (promises awaited) in the first tab whose URL
  // starts with `url_prefix`; nothing when there is no such tab.
  std::optional<Json> evaluate(const std::string& url_prefix, const std::string& expression);
  // The same in the first target of `type` ("page", "service_worker", ...).
  std::optional<Json> evaluate_in(const std::string& type, const std::string& url_prefix,
                                  const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Polls `expression` in that tab until it gives `expected`; the last value
  // seen (null when no such tab) otherwise.
  Json wait_for_value(const std::string& url_prefix, const std::string& expression, const Json& expected,
                      std::chrono::milliseconds limit);
  // Opens `url` in a new tab through the DevTools pipe.
  void open_tab(const std::string& url);

  Json call(const std::string& method, const Json& params = Json::object(), const std::string& session = "",
            std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void read_loop();

  Options options_;
  std::unique_ptr<DebugPipeProcess> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<long long, Json> replies_;
  long long next_id_ = 0;
  bool ended_ = false;
};

// Waits (polling every 50 ms) until `test` is true; false at the limit.
template <typename Test>
bool eventually(Test test, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (test()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace arvendo::test
