#pragma once
// Speaking to a bridge session as the companion extension does: each request
// starts the real native host with the extension's origin, sends one frame on
// its standard input and reads the reply frame from its output, exactly as
// Chrome's sendNativeMessage does.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/process.h"

namespace arvendo::chrome_testing {

class HostClient {
 public:
  explicit HostClient(std::filesystem::path host = ARVENDO_HOST_EXE) : host_(std::move(host)) {}

  // The host's reply to `message` (with an id added when it has none).
  Json send(Json message) {
    if (!message.contains("id")) message["id"] = ++id_;
    ProcessResult run = run_and_capture({utf8_from_path(host_), EXTENSION_ORIGIN()}, {}, std::chrono::seconds(30),
                                        frame_bytes(message));
    if (run.timed_out || run.exit_code != 0) return Json{{"host_failed", run.exit_code}, {"errors", run.errors}};
    std::istringstream output(run.output);
    auto reply = read_frame(output);
    return reply ? *reply : Json();
  }

  Json task(const std::string& version = build::VERSION, const std::optional<std::string>& launch = std::nullopt) {
    Json message{{"op", "task"}, {"version", version}};
    if (launch) message["launch"] = *launch;
    return send(message);
  }
  Json op(const std::string& session, const std::string& name, const Json& fields = Json::object()) {
    Json message{{"op", name}, {"session", session}};
    for (auto it = fields.begin(); it != fields.end(); ++it) message[it.key()] = it.value();
    return send(message);
  }

 private:
  std::filesystem::path host_;
  long long id_ = 100;
};

// A stand-in for Chrome's executable that only writes down how it was started.
class RecordingChrome {
 public:
  explicit RecordingChrome(const std::filesystem::path& folder)
      : script_(folder / "chrome"), log_(folder / "chrome-starts.log") {
    std::filesystem::create_directories(folder);
    write_text_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + utf8_from_path(log_) + "'\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& script() const { return script_; }
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log_).value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The ticket of the n-th start's launch page, or nothing.
  std::optional<std::string> ticket(size_t n) const {
    auto lines = starts();
    std::smatch match;
    static const std::regex launch_re("^--new-tab chrome-extension://[a-p]{32}/launch\\.html#([a-f0-9]{48})$");
    if (n >= lines.size() || !std::regex_match(lines[n], match, launch_re)) return std::nullopt;
    return match[1].str();
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path log_;
};

}  // namespace arvendo::chrome_testing
