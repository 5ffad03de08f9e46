// Locators: each operation sends its steps to the engine inside the page and
// retries while the element is missing or not ready, until its time-out.
#include <array>

#include "browser/core.h"

namespace arvendo {

using browser_detail::Clock;
using browser_detail::CommandError;
using browser_detail::Core;
using browser_detail::Deadline;
using browser_detail::PageState;

namespace {

// Bounds the whole retry loop of `immediate`, not each single call: a page that stays between
// documents for 30 s turns a count or probe into a BrowserTimeout.
constexpr int IMMEDIATE_MS = 30000;  // protocol limit for the answers that do not wait

// Builds the JSON form of a text match that the engine reads from a step; any kind other than
// REGEX or EXACT is sent as "contains".
Json text_json(const TextMatch& match) {
  const char* kind = match.kind == TextMatch::REGEX ? "regex" : match.kind == TextMatch::EXACT ? "exact" : "contains";
  return Json{{"kind", kind}, {"text", match.text}, {"ignore_case", match.ignore_case}};
}

// Turns a step's text match back into readable form for `describe`. For example, regex "a.b" with
// ignore_case gives /a.b/i, exact "OK" gives "OK"s, and contains "OK" gives "OK". Missing fields
// read as empty strings.
std::string text_description(const Json& match) {
  std::string kind = match.value("kind", "");
  std::string text = match.value("text", "");
  if (kind == "regex") return "/" + text + "/" + (match.value("ignore_case", false) ? "i" : "");
  if (kind == "exact") return "\"" + text + "\"s";
  return "\"" + text + "\"";
}

// Context lost to a navigation: the isolated world must be made again.
bool context_lost(const CommandError& error) {
  // The test is a plain substring search of the message, so any command error whose text mentions
  // a context or a navigation counts as lost.
  std::string message = error.what();
  return message.find("context") != std::string::npos || message.find("Context") != std::string::npos ||
         message.find("navigated") != std::string::npos;
}

// Maps the engine's "not yet" states to the phrase put in brackets in a time-out message; an
// unknown state is passed through as it is.
std::string state_text(const std::string& state) {
  if (state == "none") return "no element matches";
  if (state == "hidden") return "element is not visible";
  if (state == "disabled") return "element is not enabled";
  if (state == "unstable") return "element is not stable";
  if (state == "obscured") return "element is covered by another element";
  if (state == "readonly") return "element is not editable";
  if (state == "nooption") return "no option has that value";
  if (state == "intercepted") return "another element would receive the click";
  return state;
}

// `until_ready` puts the operation's description in front of this text; `immediate` throws it
// alone.
constexpr const char* DETACHED_TEXT = "the pinned element is no longer in the page";

// Runs one engine operation in the page's isolated world. nullopt when the
// page is between documents (try again).
std::optional<Json> run_engine(PageState& page, Core& core, const Json& steps, const std::string& op, const Json& arg,
                               const Deadline& deadline) {
  // 0 means no world exists yet. The main frame is addressed by the page's target id. A failed
  // creation returns nullopt, so callers wait and try again, as while the page is between
  // documents.
  if (page.isolated_context == 0) {
    try {
      Json world = core.call("Page.createIsolatedWorld",
                             Json{{"frameId", page.target_id}, {"worldName", "arvendo"}, {"grantUniveralAccess", true}},
                             page.session_id, deadline);
      // If the answer lacks executionContextId, the field stays 0 and the next run tries to create
      // the world again.
      page.isolated_context = world.value("executionContextId", 0L);
    } catch (const CommandError&) {
      return std::nullopt;
    }
  }
  // The engine's source goes to a world once and stays on its global object;
  // later calls name it. A world that lacks it after all (a context number
  // that a new document reused) says so, and gets the source.
  const std::string call_arguments = "(" + steps.dump() + ", " + Json(op).dump() + ", " + arg.dump() + ")";
  // The engine counts as present only if it was last installed in this very context number.
  const bool installed = page.engine_context == page.isolated_context;
  // When installed, the typeof guard returns a marker object instead of throwing. Otherwise the
  // source is assigned and called in one expression, so installing the engine costs no extra round
  // trip.
  std::string expression =
      installed ? "(typeof globalThis.__arvendoEngine === 'function' ? globalThis.__arvendoEngine" + call_arguments +
                      " : {__arvendo_engine_missing: true})"
                : "(globalThis.__arvendoEngine = (" + std::string(browser_detail::LOCATOR_ENGINE) + "))" +
                      call_arguments;
  Json result;
  try {
    // returnByValue brings the engine's answer back as JSON rather than as a remote object;
    // awaitPromise lets asynchronous operations settle first.
    result = core.call("Runtime.evaluate",
                       Json{{"expression", expression},
                            {"contextId", page.isolated_context},
                            {"returnByValue", true},
                            {"awaitPromise", true}},
                       page.session_id, deadline);
  } catch (const CommandError& error) {
    // Other command errors reach the caller unchanged.
    if (!context_lost(error)) throw;
    page.isolated_context = 0;
    return std::nullopt;
  }
  // An exception thrown inside the page comes back here as exceptionDetails, not as a command
  // error. The exception's description is preferred, with the detail text as a fallback.
  if (result.contains("exceptionDetails")) {
    const Json& details = result["exceptionDetails"];
    std::string text = details.contains("exception") ? details["exception"].value("description", "") : "";
    if (text.empty()) text = details.value("text", "");
    // A context destroyed during the evaluation is treated like a navigation: the world is made
    // again on the next attempt.
    if (text.find("context") != std::string::npos || text.find("destroyed") != std::string::npos) {
      page.isolated_context = 0;
      return std::nullopt;
    }
    throw BrowserError("Locator failed: " + text);
  }
  // An absent result gives a null Json, which callers treat like nullopt because it is not an
  // object.
  Json value = result.contains("result") ? result["result"].value("value", Json()) : Json();
  // The recursive call sees engine_context 0, so it takes the install path and cannot recurse
  // again.
  if (installed && value.is_object() && value.contains("__arvendo_engine_missing")) {
    page.engine_context = 0;
    return run_engine(page, core, steps, op, arg, deadline);
  }
  // Any evaluation that got this far ran in a world holding the engine, so the next call can skip
  // sending the source.
  page.engine_context = page.isolated_context;
  return value;
}

}  // namespace

Locator::Locator(std::shared_ptr<PageState> page, Json steps) : page_(std::move(page)), steps_(std::move(steps)) {}

// Copies the steps, so the original locator is left unchanged and can branch into several chains.
Locator Locator::with(Json step) const {
  Json steps = steps_;
  steps.push_back(std::move(step));
  return Locator(page_, std::move(steps));
}

Locator Locator::locator(const std::string& css) const { return with(Json{{"css", css}}); }

// Without a name, the step matches by role alone.
Locator Locator::get_by_role(const std::string& role, std::optional<TextMatch> name) const {
  Json step{{"role", role}};
  if (name) step["name"] = text_json(*name);
  return with(std::move(step));
}

Locator Locator::get_by_text(const TextMatch& text) const { return with(Json{{"text", text_json(text)}}); }
Locator Locator::get_by_label(const TextMatch& text) const { return with(Json{{"label", text_json(text)}}); }
Locator Locator::filter(const TextMatch& has_text) const { return with(Json{{"has_text", text_json(has_text)}}); }
Locator Locator::nth(int index) const { return with(Json{{"nth", index}}); }

// Joins the steps with " >> ". For example, [{"role":"button","name":exact "OK"},{"nth":0}] gives
// role=button[name="OK"s] >> nth=0. Each key of a step is checked separately, so a step with
// several keys yields their parts back to back.
std::string Locator::describe() const {
  std::string out;
  for (const auto& step : steps_) {
    if (!out.empty()) out += " >> ";
    if (step.contains("css")) out += "css=" + step["css"].get<std::string>();
    if (step.contains("role")) {
      out += "role=" + step["role"].get<std::string>();
      if (step.contains("name")) out += "[name=" + text_description(step["name"]) + "]";
    }
    if (step.contains("text")) out += "text=" + text_description(step["text"]);
    if (step.contains("label")) out += "label=" + text_description(step["label"]);
    if (step.contains("has_text")) out += "has_text=" + text_description(step["has_text"]);
    if (step.contains("nth")) out += "nth=" + std::to_string(step["nth"].get<int>());
    if (step.contains("pin")) out += "pinned#" + std::to_string(step["pin"].get<long>());
  }
  return out;
}

namespace {

// Repeats `op` until it reports "ok" (returned) or the deadline passes.
// States other than ok/error mean "not yet". Back-off: 0, 20, 50, 100 ms, then
// every 100 ms, so a stop request is seen quickly.
Json until_ready(PageState& page, const Json& steps, const std::string& what, const std::string& op, const Json& arg,
                 int timeout_ms) {
  auto core = page.lock_core();
  Deadline deadline(timeout_ms);
  static constexpr std::array<int, 4> BACKOFF{0, 20, 50, 100};
  // A time-out before the engine ever answered reports this text.
  std::string last = "no element matches";
  for (size_t attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(core->mutex);
      // `closed` is written by the reader thread, so it is read under the core's mutex.
      if (page.closed) throw BrowserError("Page closed while " + what);
    }
    std::optional<Json> result;
    try {
      result = run_engine(page, *core, steps, op, arg, deadline);
    } catch (const BrowserTimeout&) {
      // A protocol time-out is rethrown with the same message as the loop's own time-out, naming
      // the last state seen.
      throw BrowserTimeout("Timeout " + std::to_string(timeout_ms) + " ms exceeded: " + what + " (" + last + ")");
    }
    // nullopt or a non-object means the page is between documents; the loop waits as for a state
    // that is not ready yet.
    if (result && result->is_object()) {
      std::string state = result->value("s", "");
      if (state == "ok") return *result;
      if (state == "error") throw BrowserError(what + ": " + result->value("message", std::string("failed")));
      if (state == "detached") throw ElementDetached(what + ": " + DETACHED_TEXT);
      last = state_text(state);
      if (state == "obscured") last += " (" + result->value("by", std::string()) + ")";
    }
    // The check callback runs on every attempt, before the deadline test, so a stop request is
    // seen within one back-off step.
    core->run_check();
    if (deadline.passed())
      throw BrowserTimeout("Timeout " + std::to_string(timeout_ms) + " ms exceeded: " + what + " (" + last + ")");
    // Attempts 0 to 3 pause for 0, 20, 50 and 100 ms, and every later attempt pauses 100 ms. The
    // pause is clamped to the deadline, so the last wait never runs past it.
    int pause = attempt < BACKOFF.size() ? BACKOFF[attempt] : 100;
    core->sleep_until(std::min(deadline.at, Clock::now() + std::chrono::milliseconds(pause)));
  }
}

// One immediate engine answer (retried only across a document change).
Json immediate(PageState& page, const Json& steps, const std::string& op, const Json& arg = Json()) {
  auto core = page.lock_core();
  Deadline deadline(IMMEDIATE_MS);
  // Unlike `until_ready`, any state other than error or detached is returned, including "none".
  // Only a page between documents is retried, 20 ms apart, under one 30 s deadline.
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (page.closed) throw BrowserError("The page has been closed");
    }
    if (auto result = run_engine(page, *core, steps, op, arg, deadline); result && result->is_object()) {
      if (result->value("s", "") == "error") throw BrowserError(result->value("message", std::string("failed")));
      if (result->value("s", "") == "detached") throw ElementDetached(DETACHED_TEXT);
      return *result;
    }
    core->sleep(std::chrono::milliseconds(20));
    if (deadline.passed()) throw BrowserTimeout("Timeout: the page did not settle");
  }
}

// A page behind another tab draws no frames, and the browser then holds its
// input events for seconds: input goes to the front tab, as a person's would.
void to_front(Core& core, const PageState& page, const Deadline& deadline) {
  // The command takes no parameters, so an empty object is sent.
  core.call("Page.bringToFront", Json::object(), page.session_id, deadline);
}

// key_code goes out as windowsVirtualKeyCode; an empty text makes the press a rawKeyDown that
// types nothing.
struct KeyInfo {
  std::string key, code, text;
  int key_code = 0;
};

std::optional<KeyInfo> named_key(const std::string& name) {
  // Among the named keys, only Enter and Space produce text.
  static const std::vector<KeyInfo> KEYS{
      {"Tab", "Tab", "", 9},           {"Enter", "Enter", "\r", 13},       {"Escape", "Escape", "", 27},
      {"Backspace", "Backspace", "", 8}, {"Delete", "Delete", "", 46},     {"ArrowLeft", "ArrowLeft", "", 37},
      {"ArrowUp", "ArrowUp", "", 38},  {"ArrowRight", "ArrowRight", "", 39}, {"ArrowDown", "ArrowDown", "", 40},
      {"Home", "Home", "", 36},        {"End", "End", "", 35},             {"PageUp", "PageUp", "", 33},
      {"PageDown", "PageDown", "", 34}, {"Space", "Space", " ", 32}};
  // Linear search with an exact, case-sensitive name.
  for (const auto& key : KEYS)
    if (key.key == name) return key;
  return std::nullopt;
}

std::optional<KeyInfo> character_key(char c) {
  // A lowercase letter takes its code and key code from the uppercase letter: 'q' gives key "q",
  // code "KeyQ", text "q" and 81.
  if (c >= 'a' && c <= 'z') return KeyInfo{std::string(1, c), std::string("Key") + char(c - 32), std::string(1, c), c - 32};
  // 'Q' gives the same code "KeyQ" and 81 as 'q'; no modifier is sent.
  if (c >= 'A' && c <= 'Z') return KeyInfo{std::string(1, c), std::string("Key") + c, std::string(1, c), c};
  // For a digit, the key code is its ASCII value: '7' gives code "Digit7" and 55.
  if (c >= '0' && c <= '9') return KeyInfo{std::string(1, c), std::string("Digit") + c, std::string(1, c), c};
  if (c == ' ') return KeyInfo{" ", "Space", " ", 32};
  // Other printable ASCII has no code and key code 0. Control and non-ASCII bytes give nullopt, so
  // `type` inserts them as text.
  if (c >= 33 && c < 127) return KeyInfo{std::string(1, c), "", std::string(1, c), 0};
  return std::nullopt;
}

void press_key(Core& core, const PageState& page, const KeyInfo& key, const Deadline& deadline) {
  Json down{{"type", key.text.empty() ? "rawKeyDown" : "keyDown"}, {"key", key.key}, {"windowsVirtualKeyCode", key.key_code}};
  if (!key.code.empty()) down["code"] = key.code;
  if (!key.text.empty()) down["text"] = key.text, down["unmodifiedText"] = key.text;
  Json up{{"type", "keyUp"}, {"key", key.key}, {"windowsVirtualKeyCode", key.key_code}};
  if (!key.code.empty()) up["code"] = key.code;
  // The release follows the press without waiting for its answer: the
  // browser delivers them in order all the same.
  const long pressed = core.begin_call("Input.dispatchKeyEvent", down, page.session_id);
  long released = 0;
  try {
    released = core.begin_call("Input.dispatchKeyEvent", up, page.session_id);
  } catch (...) {
    core.forget_call(pressed);
    throw;
  }
  try {
    core.finish_call(pressed, "Input.dispatchKeyEvent", page.session_id, deadline);
  } catch (...) {
    core.forget_call(released);
    throw;
  }
  core.finish_call(released, "Input.dispatchKeyEvent", page.session_id, deadline);
}

}  // namespace

// The new locator holds only the pin step, replacing the chain, so later operations reach that one
// element; the engine reports "detached" once it is gone.
Locator Locator::pin(int timeout_ms) const {
  Json got = until_ready(*page_, steps_, "pin " + describe(), "pin", Json(), timeout_ms);
  return Locator(page_, Json::array({Json{{"pin", got.value("id", 0L)}}}));
}

// A missing value reads as 0.
int Locator::count() const { return immediate(*page_, steps_, "count").value("value", 0); }

// `immediate` also returns not-ready states, so an answer without the key reads as false.
bool Locator::is_visible() const { return immediate(*page_, steps_, "probe").value("visible", false); }

bool Locator::is_enabled() const { return immediate(*page_, steps_, "probe").value("enabled", false); }

std::vector<std::string> Locator::all_inner_texts() const {
  Json texts = immediate(*page_, steps_, "texts").value("value", Json::array());
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(text.is_string() ? text.get<std::string>() : "");
  return out;
}

// Polls every 100 ms. HIDDEN also holds when nothing matches, because visible is then false.
void Locator::wait_for(ElementState state, int timeout_ms) const {
  auto core = page_->lock_core();
  Deadline deadline(timeout_ms);
  static const char* NAMES[] = {"visible", "hidden", "attached", "detached"};
  std::string what = "waiting for " + describe() + " to be " + NAMES[static_cast<int>(state)];
  for (;;) {
    // Each probe has its own 30 s limit from `immediate`, separate from this wait's deadline.
    Json probe = immediate(*page_, steps_, "probe");
    int found = probe.value("count", 0);
    bool visible = probe.value("visible", false);
    bool done = state == ElementState::VISIBLE    ? visible
                : state == ElementState::HIDDEN   ? !visible
                : state == ElementState::ATTACHED ? found > 0
                                                  : found == 0;
    if (done) return;
    core->run_check();
    if (deadline.passed()) throw BrowserTimeout("Timeout " + std::to_string(timeout_ms) + " ms exceeded: " + what);
    core->sleep_until(std::min(deadline.at, Clock::now() + std::chrono::milliseconds(100)));
  }
}

namespace {

// Ends the click guard the engine set up with the click's coordinates: the
// element that received an event meant for another, or empty. A page that
// navigated meanwhile took its guard with it: the click went through.
std::string click_done(PageState& page, Core& core) {
  try {
    // Runs with an empty step list and its own 10 s limit, apart from the click's deadline.
    auto result = run_engine(page, core, Json::array(), "click_done", Json(), Deadline(10000));
    if (result && result->is_object() && (*result)["intercepted"].is_string())
      return (*result)["intercepted"].get<std::string>();
  } catch (const BrowserError&) {
    // An error is swallowed only when the page closed or the connection is gone; the click then
    // counts as having gone through.
    std::lock_guard lock(core.mutex);
    if (!page.closed && !core.disconnected) throw;
  }
  return "";
}

}  // namespace

void Locator::click(int timeout_ms) const {
  Deadline deadline(timeout_ms);
  const std::string what = "click " + describe();
  for (;;) {
    // Remaining time in ms, at least 1: with 250 ms left `until_ready` gets 250, and after the
    // deadline it gets 1, so it times out after a single attempt.
    int left = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now()).count()));
    Json target = until_ready(*page_, steps_, what, "click", Json(), left);
    auto core = page_->lock_core();
    double x = target.value("x", 0.0), y = target.value("y", 0.0);
    // The click may open a dialog, whose answer the press waits for: the
    // handlers run meanwhile (calls pump events), so this cannot stall.
    Deadline input(std::max(timeout_ms, 10000));
    std::string intercepted;
    try {
      to_front(*core, *page_, input);
      core->call("Input.dispatchMouseEvent", Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}}, page_->session_id,
                 input);
      core->call("Input.dispatchMouseEvent",
                 Json{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
                 page_->session_id, input);
      core->call("Input.dispatchMouseEvent",
                 Json{{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}},
                 page_->session_id, input);
    } catch (...) {
      // Removes the guard as well as it can; any error from that is dropped so the original
      // exception is the one rethrown.
      try {
        click_done(*page_, *core);
      } catch (...) {
      }
      throw;
    }
    intercepted = click_done(*page_, *core);
    // Empty means the events reached the intended element.
    if (intercepted.empty()) return;
    // The page changed under the pointer and the events were held back:
    // aim again at the element where it is now.
    core->run_check();
    if (deadline.passed())
      throw BrowserTimeout("Timeout " + std::to_string(timeout_ms) + " ms exceeded: " + what + " (" +
                           state_text("intercepted") + ": " + intercepted + ")");
    // Retries 50 ms apart, never past the deadline.
    core->sleep_until(std::min(deadline.at, Clock::now() + std::chrono::milliseconds(50)));
  }
}

// The engine sets the whole value inside the page, so no input events are sent.
void Locator::fill(const std::string& value, int timeout_ms) const {
  until_ready(*page_, steps_, "fill " + describe(), "fill", Json(value), timeout_ms);
}

void Locator::type(const std::string& text, int delay_ms, int timeout_ms) const {
  // The engine only focuses the element; the characters then go as real input to the focused
  // element.
  until_ready(*page_, steps_, "type into " + describe(), "focus", Json(), timeout_ms);
  auto core = page_->lock_core();
  Deadline deadline(std::max(timeout_ms, 10000));
  to_front(*core, *page_, deadline);
  for (size_t i = 0; i < text.size();) {
    // One UTF-8 character at a time; characters without a key are inserted.
    size_t length = 1;
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The character's length is read from its lead byte: "é" (0xC3 0xA9) has length 2 and is sent
    // with insertText. substr stops at the end of the text if the last character is cut short.
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    std::string character = text.substr(i, length);
    // Only single-byte characters can become key presses.
    if (auto key = length == 1 ? character_key(character[0]) : std::nullopt) {
      press_key(*core, *page_, *key, deadline);
    } else {
      core->call("Input.insertText", Json{{"text", character}}, page_->session_id, deadline);
    }
    i += length;
    // The delay falls between characters, not after the last one.
    if (delay_ms > 0 && i < text.size()) core->sleep(std::chrono::milliseconds(delay_ms));
  }
}

void Locator::press(const std::string& key, int timeout_ms) const {
  auto info = named_key(key);
  // Named keys come first, then a single character. An unknown key fails before any waiting.
  if (!info && key.size() == 1) info = character_key(key[0]);
  if (!info) throw BrowserError("Unknown key \"" + key + "\"");
  until_ready(*page_, steps_, "press " + key + " on " + describe(), "focus", Json(), timeout_ms);
  auto core = page_->lock_core();
  Deadline deadline(std::max(timeout_ms, 10000));
  to_front(*core, *page_, deadline);
  press_key(*core, *page_, *info, deadline);
}

void Locator::select_option(const std::string& value, int timeout_ms) const {
  until_ready(*page_, steps_, "select option \"" + value + "\" in " + describe(), "select", Json(value), timeout_ms);
}

std::string Locator::inner_text(int timeout_ms) const {
  Json got = until_ready(*page_, steps_, "inner text of " + describe(), "inner_text", Json(), timeout_ms);
  return got.value("value", std::string());
}

std::string Locator::input_value(int timeout_ms) const {
  Json got = until_ready(*page_, steps_, "input value of " + describe(), "input_value", Json(), timeout_ms);
  return got.value("value", std::string());
}

std::optional<std::string> Locator::get_attribute(const std::string& name, int timeout_ms) const {
  Json got = until_ready(*page_, steps_, "attribute " + name + " of " + describe(), "attribute", Json(name), timeout_ms);
  // nullopt when the answer has no value or a non-string one, such as null.
  if (!got.contains("value") || !got["value"].is_string()) return std::nullopt;
  return got["value"].get<std::string>();
}

// ---- Page locators ----

Locator Page::locator(const std::string& css) const { return Locator(state_, Json::array()).locator(css); }
// Page locators start from an empty step chain, so their first step searches the whole page.
Locator Page::get_by_role(const std::string& role, std::optional<TextMatch> name) const {
  return Locator(state_, Json::array()).get_by_role(role, std::move(name));
}
Locator Page::get_by_text(const TextMatch& text) const { return Locator(state_, Json::array()).get_by_text(text); }
Locator Page::get_by_label(const TextMatch& text) const { return Locator(state_, Json::array()).get_by_label(text); }

}  // namespace arvendo
