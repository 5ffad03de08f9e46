// A batch in the user's Chrome while that Chrome is closed, the usual case of
// a scheduled run: the agent itself starts Chromium on the launch page, opens
// the page again once the browser has the extension, and every job archives
// in that one browser.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "chrome_case.h"

using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class ChromeColdStart : public ChromeExtension {
 protected:
  void TearDown() override {
    for (int pid : browsers()) ::kill(pid, SIGKILL);
    ChromeExtension::TearDown();
  }

  // What the user's Chrome would be, as a command: Chromium on this case's
  // profile with the extension, every start logged.
  void install_closed_chromium() {
    prepare();
    extension_id_ = EXTENSION_ID();
    const fs::path preferences = dir_ / "profile" / "Default" / "Preferences";
    fs::create_directories(preferences.parent_path());
    write_text_file(preferences, R"({"extensions": {"ui": {"developer_mode": true}}})");
    const std::string extension = utf8_from_path(bridge_root() / "extension");
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" + utf8_from_path(dir_ / "chrome-starts.log") + "'\n"
        "exec '" + utf8_from_path(rig_chromium()) + "' " + (browser_needs_no_sandbox() ? "--no-sandbox " : "") +
        "'--user-data-dir=" + utf8_from_path(dir_ / "profile") + "' --no-first-run --no-default-browser-check "
        "--disable-background-networking --disable-component-update --disable-sync --disable-gpu "
        "--disable-dev-shm-usage --password-store=basic '--load-extension=" + extension +
        "' '--disable-extensions-except=" + extension + "' \"$@\" >/dev/null 2>&1\n";
    write_text_file(dir_ / "chrome", script);
    fs::permissions(dir_ / "chrome", fs::perms::owner_all);
    ::setenv("ARVENDO_CHROME", utf8_from_path(dir_ / "chrome").c_str(), 1);
  }

  // Browser processes (not their helpers) running on this case's profile.
  std::vector<int> browsers() const {
    std::vector<int> found;
    const std::string profile = "--user-data-dir=" + utf8_from_path(dir_ / "profile");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::vector<std::string> parts;
      for (size_t at = 0; at < arguments.size();) {
        size_t end = arguments.find('\0', at);
        if (end == std::string::npos) end = arguments.size();
        parts.push_back(arguments.substr(at, end - at));
        at = end + 1;
      }
      bool ours = false, helper = false;
      for (const auto& part : parts) {
        if (part == profile) ours = true;
        if (part.rfind("--type=", 0) == 0) helper = true;
      }
      if (ours && !helper) found.push_back(std::stoi(name));
    }
    return found;
  }
};

TEST_F(ChromeColdStart, ABatchStartedWithChromeClosedArchivesEveryJobInOneBrowser) {
  install_closed_chromium();
  ASSERT_TRUE(browsers().empty());
  RuntimeOptions options;
  options.heartbeat_period = 2s;
  options.heartbeat_join = 10s;
  runtime_ = std::make_unique<LocalRuntime>("QSD", nullptr, options);
  sim->auto_approve(Json{{"tenant", "QSD"}});
  ASSERT_TRUE(runtime_->login(false));
  sim->auto_approve(nullptr);
  const std::string first = seed_for("QSD", {{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  const std::string second = seed_for("QSD", {{"references", {"2024-06", "2024-05"}}}, "historico", "2024-06");

  EventQueue window;
  const batch::WorkerContext context = worker_context();
  const auto begun = fs::file_time_type::clock::now();
  Json record = batch::supervise_batch(*runtime_, window, context, 300, 300);
  const auto took = fs::file_time_type::clock::now() - begun;

  EXPECT_EQ(record["state"], "complete") << record.dump();
  EXPECT_EQ(record["downloaded"], 2) << record.dump();
  EXPECT_EQ(of_job(sim->completions(), first).size(), 1u);
  EXPECT_EQ(of_job(sim->completions(), second).size(), 1u);
  expect_signed_out("QSD", {first, second});
  // The first start brought the browser up; any later one went to it.
  const std::vector<std::string> starts = chrome_starts();
  ASSERT_FALSE(starts.empty());
  for (const auto& start : starts) EXPECT_EQ(start, starts[0]) << "the same launch page and ticket";
  EXPECT_EQ(browsers().size(), 1u) << "one browser for the whole batch";
  // The figure the benchmark of a cold start reports: the batch's start to
  // the first job's receipt written.
  fs::file_time_type first_receipt = fs::file_time_type::max();
  for (const auto& entry : fs::directory_iterator(data_root() / "QSD" / "spool")) {
    std::error_code missing;
    auto written = fs::last_write_time(entry.path() / "matrix-receipt.private.json", missing);
    if (!missing) first_receipt = std::min(first_receipt, written);
  }
  std::printf("cold start: %zu Chrome starts; first receipt after %.1f s, batch of two jobs %.1f s\n",
              starts.size(), std::chrono::duration<double>(first_receipt - begun).count(),
              std::chrono::duration<double>(took).count());
}

}  // namespace
