/*
 * Gives the end-to-end tests an X display from Xvfb, a staged copy of the extension whose portal
 * patterns point at a test origin, and a Chromium driven over a DevTools pipe. The Chromium
 * constructor writes the profile's Preferences, spawns the browser, starts a reader thread and
 * sends Browser.getVersion to prove the pipe answers. call() numbers each request under mutex_,
 * writes it NUL-terminated and sleeps on arrived_ until read_loop files the matching reply in
 * replies_ or sets ended_. The page helpers find targets with Target.getTargets, attach a
 * flattened session and evaluate in it.
 */
#include "chrome_rig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "arvendo/build_config.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace arvendo::test {

// ---- Xvfb ----

Xvfb::Xvfb() {
  // The callback holds its own references to the text, its lock and the condition, so they stay
  // valid for as long as it can run.
  auto shared = std::make_shared<std::pair<std::mutex, std::string>>();
  auto ready = std::make_shared<std::condition_variable>();
  ProcessOptions options;
  // -displayfd: Xvfb takes a free display number and writes it, with a line
  // end, once it accepts clients.
  options.args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  options.errors = Stream::discard;
  options.on_output = [shared, ready](std::string_view chunk) {
    {
      std::lock_guard lock(shared->first);
      shared->second.append(chunk);
    }
    ready->notify_all();
  };
  process_ = Process::start(std::move(options));
  std::unique_lock lock(shared->first);
  // Output may arrive in pieces, so the predicate looks for a line end in all the text gathered so
  // far. For example "99\n" gives display ":99".
  if (!ready->wait_for(lock, std::chrono::seconds(20), [&] { return shared->second.find('\n') != std::string::npos; }))
    throw std::runtime_error("Xvfb did not report its display");
  display_ = ":" + shared->second.substr(0, shared->second.find('\n'));
}

Xvfb::~Xvfb() {
  process_.terminate();
  // Waits at most 10 s for the terminated server, so teardown cannot hang on it.
  process_.wait_for(std::chrono::seconds(10));
}

fs::path rig_chromium() {
  const char* chosen = std::getenv("ARVENDO_TEST_CHROMIUM");
  // An empty variable counts as unset.
  return chosen && *chosen ? fs::path(chosen) : fs::path("/usr/lib/chromium/chromium");
}

// ---- the extension under test ----

std::string extension_id_of_key(const std::string& base64_key) {
  auto bytes = base64_decode(base64_key);
  // A key that is not valid Base64 throws here, before any hashing is done.
  if (!bytes) throw std::invalid_argument("manifest key is not Base64");
  std::string hex = sha256_hex(*bytes).substr(0, 32);
  // Maps each hex digit to a letter: '0'-'9' become 'a'-'j' and 'a'-'f' become 'k'-'p'. For
  // example "0f" becomes "ap", so the 32 hex digits give 32 letters.
  for (char& c : hex) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return hex;
}

std::string stage_extension(const fs::path& source, const fs::path& target, const std::string& portal_origin,
                            const std::string& version) {
  // Clears the target first, so files from an earlier staging are not carried into this copy.
  fs::remove_all(target);
  fs::create_directories(target);
  for (const auto& entry : fs::directory_iterator(source))
    fs::copy_file(entry.path(), target / entry.path().filename());
  // Throws through value() when manifest.json is missing or is not JSON.
  Json manifest = parse_json(read_file(target / "manifest.json").value()).value();
  const std::string product = std::string(build::PORTAL_ORIGIN) + "/*";
  auto retarget = [&](Json& patterns) {
    for (auto& pattern : patterns)
      if (pattern == product) pattern = portal_origin + "/*";
  };
  retarget(manifest["host_permissions"]);
  for (auto& script : manifest["content_scripts"]) retarget(script["matches"]);
  // An empty version keeps the version already in the manifest.
  if (!version.empty()) manifest["version"] = version;
  write_text_file(target / "manifest.json", dump_json(manifest, JSON_PRETTY));
  // The ID comes from the manifest key, so it does not depend on the folder the extension is
  // loaded from.
  return extension_id_of_key(manifest["key"].get<std::string>());
}

// ---- Chromium ----

Chromium::Chromium(Options options) : options_(std::move(options)) {
  // Developer mode, as a user who loads the unpacked extension has it: without
  // it Chrome disables an unpacked extension when it reloads itself.
  fs::path preferences = options_.profile / "Default" / "Preferences";
  fs::create_directories(preferences.parent_path());
  // An existing Preferences file is left untouched, so a reused profile keeps its own settings.
  if (!fs::exists(preferences))
    write_text_file(preferences, R"({"extensions": {"ui": {"developer_mode": true}}})");
  DebugPipeProcess::Options spawn;
  spawn.executable = options_.executable;
  spawn.arguments = {"--remote-debugging-pipe",
                     "--user-data-dir=" + utf8_from_path(options_.profile),
                     "--no-first-run",
                     "--no-default-browser-check",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-gpu",
                     "--disable-dev-shm-usage",
                     "--password-store=basic",
                     "--load-extension=" + utf8_from_path(options_.extension),
                     "--disable-extensions-except=" + utf8_from_path(options_.extension)};
  if (browser_needs_no_sandbox()) spawn.arguments.push_back("--no-sandbox");
  // The last argument is the page the browser opens first.
  spawn.arguments.push_back("about:blank");
  spawn.environment.emplace_back("DISPLAY", options_.display);
  for (const auto& [name, value] : options_.environment) spawn.environment.emplace_back(name, value);
  process_ = std::make_unique<DebugPipeProcess>(spawn);
  // The reader must be running before the first call, because call() only ever sees replies that
  // read_loop has stored.
  reader_ = std::thread([this] { read_loop(); });
  // Throws if the browser gives no answer within the default 30 s, so a failed start surfaces from
  // the constructor.
  call("Browser.getVersion");
}

Chromium::~Chromium() {
  // Killing the browser makes read_some return 0, which ends read_loop, so the join below can
  // complete.
  process_->kill();
  if (reader_.joinable()) reader_.join();
}

void Chromium::register_host(const fs::path& profile, const std::string& name, const fs::path& host,
                             const std::string& extension_id) {
  fs::create_directories(profile / "NativeMessagingHosts");
  Json manifest{{"name", name},
                {"description", "Arvendo - Chrome"},
                {"path", utf8_from_path(host)},
                {"type", "stdio"},
                {"allowed_origins", {"chrome-extension://" + extension_id + "/"}}};
  write_text_file(profile / "NativeMessagingHosts" / (name + ".json"), dump_json(manifest, JSON_PRETTY));
}

fs::path Chromium::write_launcher(const fs::path& script, const fs::path& log) const {
  // Quotes the log, executable and profile paths in single quotes, passes the script's own
  // arguments through unchanged, and discards the browser's output.
  std::string text = "#!/bin/sh\n"
                     "# Opens its arguments in the running test browser (same profile folder).\n"
                     "printf '%s\\n' \"$*\" >> '" + utf8_from_path(log) + "'\n"
                     "exec '" + utf8_from_path(options_.executable) + "' " +
                     (browser_needs_no_sandbox() ? "--no-sandbox " : "") + "'--user-data-dir=" +
                     utf8_from_path(options_.profile) + "' \"$@\" >/dev/null 2>&1\n";
  write_text_file(script, text);
  // Sets the mode to exactly owner read, write and execute.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

void Chromium::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    size_t got = process_->read_some(chunk, sizeof chunk);
    // A read of 0 bytes means the pipe has closed.
    if (got == 0) break;
    buffer.append(chunk, got);
    size_t end;
    // Messages end with a NUL byte. One chunk can hold several messages or only part of one; an
    // unfinished tail stays in buffer for the next read.
    while ((end = buffer.find('\0')) != std::string::npos) {
      auto message = parse_json(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + 1);
      // Events (and anything without a numeric id) are not needed here.
      if (!message || !message->is_object() || !(*message).value("id", Json()).is_number_integer()) continue;
      const long long id = (*message)["id"].get<long long>();
      std::lock_guard lock(mutex_);
      // The caller removes its reply after reading it, so replies_ only holds answers that have
      // not yet been collected.
      replies_[id] = std::move(*message);
      arrived_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

Json Chromium::call(const std::string& method, const Json& params, const std::string& session,
                    std::chrono::milliseconds limit) {
  long long id;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are never reused, so replies_ cannot mix up the answers to two calls.
    id = ++next_id_;
  }
  Json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  // The NUL byte ends the message, using the same framing that read_loop splits on.
  if (!process_->write_all(dump_json(message, JSON_COMPACT) + std::string(1, '\0')))
    throw std::runtime_error("the browser is gone");
  std::unique_lock lock(mutex_);
  // The wait also ends when the reader stops; in that case, as on a timeout, no reply exists and
  // the call throws.
  if (!arrived_.wait_for(lock, limit, [&] { return ended_ || replies_.count(id) != 0; }) ||
      replies_.count(id) == 0)
    throw std::runtime_error("no DevTools answer to " + method);
  Json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
  // A reply that has no "result" gives an empty object.
  return reply.value("result", Json::object());
}

void Chromium::wait_for_extension(const std::string& extension_id, std::chrono::milliseconds limit) {
  const std::string prefix = "chrome-extension://" + extension_id + "/";
  bool running = eventually(
      [&] {
        const Json targets = call("Target.getTargets")["targetInfos"];
        for (const auto& target : targets)
          if (target["type"] == "service_worker" && target["url"].get<std::string>().rfind(prefix, 0) == 0) return true;
        return false;
      },
      limit);
  if (!running) throw std::runtime_error("the extension did not start");
}

std::vector<std::string> Chromium::page_urls() {
  std::vector<std::string> urls;
  const Json targets = call("Target.getTargets")["targetInfos"];
  for (const auto& target : targets)
    if (target["type"] == "page") urls.push_back(target["url"].get<std::string>());
  return urls;
}

std::optional<Json> Chromium::evaluate(const std::string& url_prefix, const std::string& expression) {
  return evaluate_in("page", url_prefix, expression);
}

std::optional<Json> Chromium::evaluate_in(const std::string& type, const std::string& url_prefix,
                                          const std::string& expression, std::chrono::milliseconds limit) {
  std::string target_id;
  const Json targets = call("Target.getTargets")["targetInfos"];
  for (const auto& target : targets)
    if (target["type"] == type && target["url"].get<std::string>().rfind(url_prefix, 0) == 0) {
      target_id = target["targetId"].get<std::string>();
      break;
    }
  if (target_id.empty()) return std::nullopt;
  std::string session;
  try {
    // flatten lets later commands travel on this same pipe, tagged with the sessionId that call()
    // adds.
    session = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}})["sessionId"];
  } catch (const std::runtime_error&) {
    return std::nullopt;  // the tab closed meanwhile
  }
  std::optional<Json> value;
  try {
    Json result = call("Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session,
                       limit);
    // A value that cannot be returned, such as undefined, gives a JSON null.
    value = result["result"].value("value", Json());
  } catch (const std::runtime_error&) {
    // navigated or closed while evaluating
  }
  try {
    // Detach failures are ignored because the target may already be gone; the evaluated value is
    // returned anyway.
    call("Target.detachFromTarget", {{"sessionId", session}});
  } catch (const std::runtime_error&) {
  }
  return value;
}

Json Chromium::wait_for_value(const std::string& url_prefix, const std::string& expression, const Json& expected,
                              std::chrono::milliseconds limit) {
  Json last;
  eventually(
      [&] {
        // A missing tab counts as null, so that case only matches an expected null.
        last = evaluate(url_prefix, expression).value_or(Json());
        return last == expected;
      },
      limit);
  // Returns the last value seen whether or not it ever matched.
  return last;
}

void Chromium::open_tab(const std::string& url) { call("Target.createTarget", {{"url", url}}); }

}  // namespace arvendo::test
