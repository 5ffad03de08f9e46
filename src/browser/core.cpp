/*
 * Drives one browser process over a pipe with the DevTools Protocol. Core starts the process and
 * sends numbered commands, while a reader thread splits the pipe into NUL-terminated messages,
 * files replies by id and turns events into page, download and dialog state plus a queue of user
 * notifications. Page, Download, Dialog and BrowserContext run on the calling thread: they issue
 * commands through call or begin_call/finish_call and block in wait_until or sleep_until, which
 * deliver that queue through dispatch_events and run the check callback between rounds. Replies,
 * pages, sessions, downloads, handlers and the event queue are shared under Core's mutex, and the
 * condition variable `changed` wakes waiters whenever the reader adds something. start must
 * succeed before any other call, and shutdown ends the process, joins the reader and marks every
 * page closed.
 */
#include "browser/core.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace browser_detail {

namespace {

// The longest a wait sleeps in one round, so the check callback runs at least this often even when
// the browser sends nothing.
constexpr auto POLL = std::chrono::milliseconds(100);
// How long an aborted navigation of an older Chrome may take to show itself
// as a download.
constexpr int OLD_DOWNLOAD_GRACE_MS = 5000;
// Pseudo lifecycle event: the main frame committed this loader's document.
constexpr const char* NAVIGATED = "#navigated";
// The download folders inside a profile.
constexpr const char* DOWNLOADS_PREFIX = "arvendo-downloads-";

// Milliseconds since the first trace line, stamped on trace output; the static origin is fixed at
// the first call, so the first stamp is 0.
std::string trace_stamp() {
  static const auto origin = Clock::now();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
}

// Sets the profile preference that saves PDFs as downloads. A preferences
// file the browser would not read either is left for it to replace.
void prefer_pdf_downloads(const fs::path& profile) {
  // The file is created with its folders when missing, so a fresh profile gets the preference
  // before its first start.
  const fs::path file = profile / "Default" / "Preferences";
  Json preferences = Json::object();
  std::error_code error;
  // An existing file that cannot be read as a JSON object is left untouched rather than
  // overwritten, so whatever else it holds survives.
  if (fs::exists(file, error)) {
    auto current = read_json_file(file);
    if (!current || !current->is_object()) return;
    preferences = std::move(*current);
  } else {
    fs::create_directories(file.parent_path());
  }
  // operator[] creates "plugins" when absent; a non-object value there is replaced by an empty
  // object before the key is set.
  Json& plugins = preferences["plugins"];
  if (!plugins.is_object()) plugins = Json::object();
  // When the flag is already true the file is not rewritten, so a start on a prepared profile
  // leaves it as it was.
  if (plugins.value("always_open_pdf_externally", Json()) == Json(true)) return;
  plugins["always_open_pdf_externally"] = true;
  write_json_file(file, preferences, JSON_LINE_UTF8);
}

// Message of a BrowserTimeout from the deadline's limit, e.g. a 30000 ms deadline and "first page"
// give "Timeout 30000 ms exceeded: first page".
std::string timeout_text(const Deadline& deadline, const std::string& what) {
  return "Timeout " + std::to_string(deadline.ms) + " ms exceeded: " + what;
}

}  // namespace

// Lets code in this namespace reach the shared state behind a Page, which Page keeps private.
PageState* state_of(const Page& page) { return page.state_.get(); }

// Turns the weak link into a strong one for the length of an action; throws when the Core is gone
// or shut down, so a page action after close fails with BrowserError instead of writing to a dead
// pipe.
std::shared_ptr<Core> PageState::lock_core() const {
  auto core = this->core.lock();
  if (!core || core->closed) throw BrowserError("The browser has been closed");
  return core;
}

// Tracing of every message sent and received goes to stderr only when the developer override
// ARVENDO_CDP_TRACE is exactly "1".
Core::Core(const LaunchOptions& launch) : options(launch) { trace = dev_override("ARVENDO_CDP_TRACE") == "1"; }

// The order matters: profile and preferences before the process reads them, the reader thread
// before the first call because replies arrive only through it, the version call before cleaning
// the profile because an answer proves this process owns it, and auto-attach before waiting for
// the first page.
void Core::start() {
  std::error_code error;
  fs::create_directories(options.profile, error);
  if (error)
    throw BrowserError("Cannot create the profile folder " + utf8_from_path(options.profile) + ": " + error.message());

  if (options.pdf_downloads) {
    try {
      prefer_pdf_downloads(options.profile);
    } catch (const std::exception& failure) {
      throw BrowserError(std::string("Cannot prepare the profile's preferences: ") + failure.what());
    }
  }

  // about:blank goes last, after any extra arguments, so the first page opens blank.
  DebugPipeProcess::Options spawn;
  spawn.executable = options.executable;
  spawn.arguments = {"--remote-debugging-pipe",
                     "--user-data-dir=" + utf8_from_path(options.profile),
                     "--no-first-run",
                     "--no-default-browser-check",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-gpu",
                     "--disable-dev-shm-usage",
                     "--password-store=basic",
                     "--hide-crash-restore-bubble",
                     // Pages behind others (a pop-up in front) keep running at
                     // full speed and answer input at once.
                     "--disable-background-timer-throttling",
                     "--disable-backgrounding-occluded-windows",
                     "--disable-renderer-backgrounding",
                     // Compositing and the network stack in the browser
                     // process: two processes fewer, about 160 MiB less over
                     // the whole tree, and nothing a page can tell apart.
                     "--in-process-gpu",
                     "--enable-features=NetworkServiceInProcess2"};
  if (browser_needs_no_sandbox()) spawn.arguments.push_back("--no-sandbox");
  if (options.headless) {
    spawn.arguments.push_back("--headless=new");
    // Headless without a fixed viewport gets a 1280 by 800 window, so pages still have a defined
    // size.
    if (!options.viewport) spawn.arguments.push_back("--window-size=1280,800");
  }
  for (const auto& extra : options.extra_arguments) spawn.arguments.push_back(extra);
  spawn.arguments.push_back("about:blank");
  spawn.environment = options.environment;
  spawn.keep_stderr = options.browser_stderr;
  try {
    // A failure to spawn arrives as std::system_error and leaves as BrowserError, the one type
    // callers of the constructor catch.
    process = std::make_unique<DebugPipeProcess>(spawn);
  } catch (const std::system_error& failure) {
    throw BrowserError(std::string("Cannot start the browser: ") + failure.what());
  }
  // The reader runs until a read returns nothing; shutdown joins it after ending the process.
  reader = std::thread([this] { read_loop(); });

  // One deadline of launch_timeout_ms covers the version call, the three setup commands and the
  // wait for the first page.
  Deadline deadline(options.launch_timeout_ms);
  Json got;
  try {
    // The first command doubles as the test that the browser is alive and owns this pipe.
    got = call("Browser.getVersion", Json::object(), "", deadline);
  } catch (const BrowserTimeout&) {
    throw BrowserTimeout("The browser did not answer within " + std::to_string(deadline.ms) + " ms");
  } catch (const CommandError&) {
    throw;
  } catch (const BrowserError&) {
    // Typically another browser already runs on this profile folder and
    // took over the request.
    throw BrowserError("The browser ended before answering (is its profile folder in use by another browser?)");
  }
  // Keeps what follows the first slash, e.g. "Name/120.0.1" gives "120.0.1"; a product without a
  // slash is kept whole, and an empty product gives an empty version.
  std::string product = got.value("product", "");
  version = product.substr(product.find('/') == std::string::npos ? 0 : product.find('/') + 1);
  // Downloads hold personal data: they land in an owner-only folder inside
  // the profile, never in the shared temporary folder. The browser answered,
  // so this profile is ours now, and what a killed run left there can go.
  try {
    remove_temp_folders(options.profile, DOWNLOADS_PREFIX);
    // The folder is owned by Core and released in shutdown only after the process is gone.
    download_folder = std::make_unique<TempFolder>(DOWNLOADS_PREFIX, options.profile);
  } catch (const std::exception& failure) {
    throw BrowserError(std::string("Cannot create the download folder: ") + failure.what());
  }
  // Plain copy of the path, read by on_event under the mutex to build a finished download's file
  // path.
  download_dir = download_folder->path();
  // Sent together, answered in order: the browser takes them one after
  // another either way, and the start pays one round trip, not three.
  const long downloads = begin_call(
      "Browser.setDownloadBehavior",
      Json{{"behavior", "allowAndName"}, {"downloadPath", utf8_from_path(download_dir)}, {"eventsEnabled", true}}, "");
  // Discovery makes the browser report targetInfoChanged, which keeps each page's address current.
  const long discover = begin_call("Target.setDiscoverTargets", Json{{"discover", true}}, "");  // address changes
  // waitForDebuggerOnStart starts every new target paused, so on_event can queue its setup before
  // it runs anything; flatten lets all pages share this pipe, each message naming its sessionId as
  // send does.
  const long attach = begin_call(
      "Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, "");
  // Replies are awaited in the order sent, each with whatever time the shared deadline has left.
  finish_call(downloads, "Browser.setDownloadBehavior", "", deadline);
  finish_call(discover, "Target.setDiscoverTargets", "", deadline);
  finish_call(attach, "Target.setAutoAttach", "", deadline);
  // The start page is attached right after; pages() should hold it on return.
  try {
    // At most 5000 ms and never negative: a 30000 ms launch limit gives 5000, a 2000 ms limit
    // gives 2000. Running out is not an error, so pages() may be empty on return.
    wait_until([&] { return !pages.empty(); }, Deadline(std::min(5000, std::max(0, deadline.ms))), "first page");
  } catch (const BrowserTimeout&) {
  }
  std::lock_guard lock(mutex);
  // The start page's PAGE notification is dropped, so on_page handlers added after construction
  // hear only of pages opened later.
  std::erase_if(events, [](const Event& event) { return event.kind == Event::PAGE; });
}

void Core::shutdown() noexcept {
  // The closed flag makes every call after the first a no-op.
  if (closed) return;
  closed = true;
  if (process) {
    bool alive = false;
    {
      std::lock_guard lock(mutex);
      alive = !disconnected;
    }
    // Browser.close is posted only while the pipe is connected; otherwise the grace wait below is
    // 0 ms and the process is killed at once.
    if (alive) {
      try {
        post("Browser.close", Json::object());
      } catch (...) {
      }
    }
    if (!process->wait_exit(std::chrono::milliseconds(alive ? options.close_grace_ms : 0))) process->kill();
    process->kill();  // also wakes the reader; a no-op on the process once reaped
  }
  // Joined after the kill: the reader leaves its loop only when a read returns zero, which the
  // ended process provides.
  if (reader.joinable()) reader.join();
  {
    std::lock_guard lock(mutex);
    disconnected = true;
    // Every page, also those still held by user code, now reads as closed, and any wait on one of
    // them ends.
    for (auto& page : pages) state_of(*page)->closed = true;
    pages.clear();
  }
  changed.notify_all();
  process.reset();
  download_folder.reset();  // after the browser is gone: it may still write there
}

// Serialises one command; text that is not valid UTF-8 is replaced instead of throwing, and a NUL
// byte ends the message as the reader expects of replies. write_mutex keeps writes from the reader
// thread's posts and the calling thread from interleaving. False when there is no process or the
// write fails.
bool Core::send(long id, const std::string& method, Json params, const std::string& session) {
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (trace) std::cerr << trace_stamp() << " CDP >> " << text.substr(0, 300) << "\n";
  text.push_back('\0');
  std::lock_guard lock(write_mutex);
  return process && process->write_all(text);
}

// Fire and forget: the id is not entered in awaited, so handle drops the reply when it comes.
void Core::post(const std::string& method, Json params, const std::string& session) {
  send(next_id++, method, std::move(params), session);
}

Json Core::call(const std::string& method, Json params, const std::string& session, const Deadline& deadline) {
  return finish_call(begin_call(method, std::move(params), session), method, session, deadline);
}

// The id is entered in awaited before sending, so a reply that arrives before finish_call starts
// waiting is still kept; on a failed write the entry is removed again.
long Core::begin_call(const std::string& method, Json params, const std::string& session) {
  if (closed) throw BrowserError("The browser has been closed");
  long id = next_id++;
  {
    std::lock_guard lock(mutex);
    if (disconnected) throw BrowserError("The browser has been closed");
    awaited[id] = session;
  }
  if (!send(id, method, std::move(params), session)) {
    std::lock_guard lock(mutex);
    awaited.erase(id);
    throw BrowserError("The browser has been closed");
  }
  return id;
}

// Removes the pending entry and any reply already stored, so a late reply to an abandoned call is
// dropped by handle.
void Core::forget_call(long id) noexcept {
  std::lock_guard lock(mutex);
  awaited.erase(id);
  replies.erase(id);
}

// Waits until the reply for `id` is stored or the page behind `session` is marked closed; the
// condition runs under the mutex inside wait_until. Any exception from the wait (time-out, check,
// disconnection) removes the call's entries before passing on.
Json Core::finish_call(long id, const std::string& method, const std::string& session, const Deadline& deadline) {
  bool target_gone = false;
  try {
    wait_until(
        [&] {
          if (replies.count(id)) return true;
          if (!session.empty()) {
            auto page = by_session.find(session);
            // The assignment records that the wait ended because the target went away, not because
            // a reply came.
            if (page != by_session.end() && state_of(*page->second)->closed) return target_gone = true;
          }
          return false;
        },
        deadline, method);
  } catch (...) {
    forget_call(id);
    throw;
  }
  Json reply;
  {
    std::lock_guard lock(mutex);
    auto found = replies.find(id);
    if (found != replies.end()) reply = std::move(found->second);
    awaited.erase(id);
    replies.erase(id);
  }
  // A reply that raced the close still wins: the error is raised only when nothing was stored.
  if (reply.is_null() && target_gone) throw BrowserError("Target page has been closed (" + method + ")");
  if (reply.contains("error")) {
    throw CommandError(method + ": " + reply["error"].value("message", std::string("error")));
  }
  // A reply without a result gives an empty object, so callers can use value() on it without a
  // check.
  return reply.contains("result") ? reply["result"] : Json::object();
}

void Core::run_check() {
  if (options.check) options.check();
}

// Each round delivers queued notifications first (a handler may make `ready` true), tests `ready`
// under the mutex, runs the check, then sleeps on `changed` for at most 100 ms or until the
// deadline.
void Core::wait_until(const std::function<bool()>& ready, const Deadline& deadline, const std::string& what) {
  for (;;) {
    dispatch_events();
    {
      std::lock_guard lock(mutex);
      if (ready()) return;
      // Tested after `ready`, so a reply that arrived before the pipe closed is still returned.
      if (disconnected) throw BrowserError("The browser has been closed (" + what + ")");
    }
    // Runs without the mutex held, so the reader thread is not held up by it; whatever it throws
    // ends the wait.
    run_check();
    auto now = Clock::now();
    if (now >= deadline.at) throw BrowserTimeout(timeout_text(deadline, what));
    std::unique_lock lock(mutex);
    // Tested again under the lock the sleep uses, so a reply the reader stores and notifies just
    // before the sleep is not missed.
    if (ready()) return;
    // With events pending and no delivery running, the loop skips the sleep and delivers them at
    // once; inside a handler (`dispatching` set) they cannot be delivered, so it sleeps rather
    // than spinning.
    if (events.empty() || dispatching) changed.wait_until(lock, std::min(deadline.at, now + POLL));
  }
}

// Like wait_until without a condition: returns only when the time is up, delivering notifications
// and running the check meanwhile, and does not end on disconnection.
void Core::sleep_until(Clock::time_point until) {
  for (;;) {
    dispatch_events();
    run_check();
    auto now = Clock::now();
    if (now >= until) return;
    std::unique_lock lock(mutex);
    if (events.empty() || dispatching) changed.wait_until(lock, std::min(until, now + POLL));
  }
}

void Core::sleep(std::chrono::milliseconds duration) { sleep_until(Clock::now() + duration); }

// The flag makes delivery non-reentrant: a handler that itself waits reaches here again and
// returns at once, so events are delivered one at a time in queue order. The Reset guard clears
// the flag also when a handler throws, and that exception passes to the caller of the wait.
void Core::dispatch_events() {
  if (dispatching) return;
  dispatching = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{dispatching};
  for (;;) {
    Event event;
    std::vector<std::function<void(const PageRef&)>> page_calls;
    std::vector<std::function<void(Dialog&)>> dialog_calls;
    std::vector<std::function<void(const DownloadRef&)>> download_calls;
    {
      // Handlers are copied under the mutex and called without it, so a handler may add or remove
      // handlers and issue commands whose replies the reader must store.
      std::lock_guard lock(mutex);
      if (events.empty()) return;
      event = std::move(events.front());
      events.pop_front();
      // Every queued event is pushed with its page, so this dereference has one.
      auto* state = state_of(*event.page);
      if (event.kind == Event::PAGE)
        for (auto& [id, handler] : page_handlers) page_calls.push_back(handler);
      if (event.kind == Event::DIALOG)
        for (auto& [id, handler] : state->dialog_handlers) dialog_calls.push_back(handler);
      if (event.kind == Event::DOWNLOAD) {
        // A download reaches the page's own handlers first, then the context-wide ones.
        for (auto& [id, handler] : state->download_handlers) download_calls.push_back(handler);
        for (auto& [id, handler] : download_handlers) download_calls.push_back(handler);
      }
    }
    switch (event.kind) {
      case Event::PAGE:
        for (auto& handler : page_calls) handler(event.page);
        break;
      case Event::DIALOG: {
        Dialog dialog(event.dialog);
        // A dialog nobody answered would block its page: dismiss it, also
        // when a handler fails.
        struct Dismiss {
          Dialog& dialog;
          ~Dismiss() {
            if (!dialog.handled()) {
              try {
                dialog.dismiss();
              } catch (...) {
              }
            }
          }
        } dismiss{dialog};
        for (auto& handler : dialog_calls) handler(dialog);
        break;
      }
      case Event::DOWNLOAD:
        for (auto& handler : download_calls) handler(event.download);
        break;
    }
  }
}

// Null for an unknown or empty session, as for browser-level events.
PageRef Core::page_for_session(const std::string& session) const {
  auto found = by_session.find(session);
  return found == by_session.end() ? nullptr : found->second;
}

// Messages end with a NUL byte. `buffer` keeps bytes not yet consumed and `scanned` where the NUL
// search resumes, so bytes already searched are not searched again while a message spans reads.
// E.g. "ab" then "c\0d": the NUL at 3 hands over "abc", start becomes 4, "d" stays and scanned
// ends at 1 after the erase.
void Core::read_loop() {
  std::string buffer;
  size_t scanned = 0;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    size_t got = process->read_some(chunk.data(), chunk.size());
    // Zero bytes means the pipe reached its end or failed.
    if (got == 0) break;
    buffer.append(chunk.data(), got);
    size_t start = 0;
    for (;;) {
      size_t end = buffer.find('\0', scanned);
      if (end == std::string::npos) {
        scanned = buffer.size();
        break;
      }
      try {
        handle(std::string_view(buffer).substr(start, end - start));
      } catch (const std::exception& error) {
        // A message of an unexpected shape is skipped, never fatal.
        if (trace) std::cerr << "CDP message skipped: " << error.what() << "\n";
      }
      start = end + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned -= start;
  }
  {
    // Once the pipe is gone, each download still in progress reads as canceled with failure
    // "browser closed", so a wait on it ends with that failure, not a time-out.
    std::lock_guard lock(mutex);
    disconnected = true;
    for (auto& [guid, download] : downloads) {
      if (download->state == "inProgress") {
        download->state = "canceled";
        download->failure = "browser closed";
      }
    }
  }
  changed.notify_all();
}

// Replies are kept only for ids in awaited; replies to posts and to abandoned calls are dropped.
// Events go to on_event under the mutex, and the commands it asks for are sent after the lock is
// released, so a pipe write never holds the mutex.
void Core::handle(std::string_view text) {
  if (trace) std::cerr << trace_stamp() << " CDP << " << text.substr(0, 300) << "\n";
  // Parsed without exceptions: malformed text gives a discarded value and is skipped.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  std::vector<std::pair<std::string, std::pair<Json, std::string>>> posts;
  {
    std::lock_guard lock(mutex);
    if (message.contains("id") && message["id"].is_number_integer()) {
      long id = message["id"].get<long>();
      if (awaited.count(id)) replies[id] = std::move(message);
    } else if (message.contains("method")) {
      std::string session = message["sessionId"].is_string() ? message["sessionId"].get<std::string>() : "";
      try {
        on_event(message["method"].get<std::string>(), message.value("params", Json::object()), session, posts);
      } catch (const std::exception&) {
        // Skip the malformed event, but still send what it already asked for
        // (a paused new page must be let run).
      }
    }
  }
  // Notifies after every message, so each waiter re-tests its condition.
  changed.notify_all();
  for (auto& [method, rest] : posts) post(method, std::move(rest.first), rest.second);
}

// Under the mutex, on the reader thread. Commands go to `posts` and are sent
// after the mutex is released; the browser runs them in order per session.
void Core::on_event(const std::string& method, const Json& params, const std::string& session,
                    std::vector<std::pair<std::string, std::pair<Json, std::string>>>& posts) {
  auto queue_post = [&](std::string name, Json args, std::string target_session) {
    posts.push_back({std::move(name), {std::move(args), std::move(target_session)}});
  };
  // Only page targets become Page objects; any other target is only released when paused, so
  // waitForDebuggerOnStart does not leave it stopped.
  if (method == "Target.attachedToTarget") {
    std::string child = params.value("sessionId", "");
    const Json& info = params.value("targetInfo", Json::object());
    if (info.value("type", "") != "page") {
      if (params.value("waitingForDebugger", false)) queue_post("Runtime.runIfWaitingForDebugger", Json::object(), child);
      return;
    }
    auto state = std::make_shared<PageState>();
    state->core = weak_from_this();
    state->target_id = info.value("targetId", "");
    state->session_id = child;
    state->url = info.value("url", "");
    // The target id doubles as the main frame's id: frames starts with it, lifecycle events are
    // matched against it, and downloads find their owner through frames.
    state->frames.insert(state->target_id);
    // Page's constructor is private with Core a friend, so the Page is made with new rather than
    // make_shared.
    PageRef page(new Page(state));
    pages.push_back(page);
    by_target[state->target_id] = page;
    by_session[child] = page;
    // The setup commands are queued before Runtime.runIfWaitingForDebugger and the browser runs
    // them in order per session, so lifecycle reporting, viewport and request blocking are in
    // place before the page's first load.
    queue_post("Page.enable", Json::object(), child);
    queue_post("Page.setLifecycleEventsEnabled", Json{{"enabled", true}}, child);
    if (options.viewport) {
      queue_post("Emulation.setDeviceMetricsOverride",
                 Json{{"width", options.viewport->first},
                      {"height", options.viewport->second},
                      {"deviceScaleFactor", 1},
                      {"mobile", false}},
                 child);
    }
    // A page attached after abort_requests gets the whole pattern list gathered so far.
    if (!abort_patterns.empty()) {
      Json patterns = Json::array();
      for (const auto& pattern : abort_patterns) patterns.push_back(Json{{"urlPattern", pattern}});
      queue_post("Fetch.enable", Json{{"patterns", patterns}}, child);
    }
    queue_post("Runtime.runIfWaitingForDebugger", Json::object(), child);
    // Queued for on_page handlers, which run later on the calling thread.
    events.push_back(Event{Event::PAGE, page, nullptr, nullptr});
    return;
  }
  if (method == "Target.targetInfoChanged") {
    const Json& info = params.value("targetInfo", Json::object());
    if (auto found = by_target.find(info.value("targetId", "")); found != by_target.end())
      state_of(*found->second)->url = info.value("url", "");
    return;
  }
  // Detach and crash both mark the page closed and take it out of pages; by_target and by_session
  // keep their entries, so later lookups by session still find the closed page and finish_call can
  // see it closed.
  if (method == "Target.detachedFromTarget" || method == "Target.targetCrashed") {
    PageRef page;
    if (method == "Target.detachedFromTarget") {
      page = page_for_session(params.value("sessionId", ""));
    } else if (auto found = by_target.find(params.value("targetId", "")); found != by_target.end()) {
      page = found->second;
    }
    if (page) {
      state_of(*page)->closed = true;
      std::erase(pages, page);
    }
    return;
  }
  PageRef page = page_for_session(session);
  // The owner is the page whose frames include the download's frame; when that page has closed, or
  // none matches, the most recently opened open page takes it, and with no open page the download
  // is recorded but nobody is notified.
  if (method == "Browser.downloadWillBegin") {
    std::string frame = params.value("frameId", "");
    PageRef owner;
    for (auto& [target, candidate] : by_target)
      if (state_of(*candidate)->frames.count(frame)) owner = candidate;
    if (owner && state_of(*owner)->closed && !pages.empty()) owner = pages.back();
    if (!owner && !pages.empty()) owner = pages.back();
    auto state = std::make_shared<DownloadState>();
    state->guid = params.value("guid", "");
    state->url = params.value("url", "");
    state->suggested_filename = params.value("suggestedFilename", "");
    state->core = weak_from_this();
    if (!downloads.count(state->guid)) downloads[state->guid] = state;
    if (owner) events.push_back(Event{Event::DOWNLOAD, owner, nullptr, DownloadRef(new Download(state))});
    return;
  }
  if (method == "Browser.downloadProgress") {
    auto found = downloads.find(params.value("guid", ""));
    if (found == downloads.end()) return;
    // Only the end states are recorded; progress updates while in progress change nothing.
    std::string state = params.value("state", "inProgress");
    if (state == "completed") {
      std::string path = params.value("filePath", "");
      // Without a filePath the file is taken as download_dir/guid, matching the allowAndName
      // behaviour set in start, which names files by their guid.
      found->second->file = path.empty() ? download_dir / found->first : path_from_utf8(path);
      found->second->state = state;
    } else if (state == "canceled") {
      found->second->state = state;
      found->second->failure = "canceled";
    }
    return;
  }
  // The events below concern attached pages only.
  if (!page) return;
  auto* state = state_of(*page);
  if (method == "Page.lifecycleEvent") {
    // Lifecycle names are kept per loader for the main frame only; navigate waits for
    // DOMContentLoaded of its own loader here.
    if (params.value("frameId", "") == state->target_id)
      state->lifecycle[params.value("loaderId", "")].insert(params.value("name", ""));
  } else if (method == "Page.frameAttached") {
    state->frames.insert(params.value("frameId", ""));
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params.value("frame", Json::object());
    state->frames.insert(frame.value("id", ""));
    // A frame without parentId is the main frame: its address plus fragment becomes the page's,
    // and its loader is marked NAVIGATED, which navigate reads as proof of the commit.
    if (!frame.contains("parentId")) {
      state->url = frame.value("url", "") + frame.value("urlFragment", "");
      state->lifecycle[frame.value("loaderId", "")].insert(NAVIGATED);
    }
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == state->target_id) state->url = params.value("url", "");
  } else if (method == "Page.javascriptDialogOpening") {
    auto dialog = std::make_shared<DialogState>();
    dialog->core = weak_from_this();
    dialog->session_id = session;
    dialog->type = params.value("type", "alert");
    dialog->message = params.value("message", "");
    dialog->default_value = params.value("defaultPrompt", "");
    if (state->dialog_handlers.empty()) {
      // Nobody listens: dismiss (leaving a page is allowed, so navigation
      // never stalls on a beforeunload question).
      dialog->handled = true;
      queue_post("Page.handleJavaScriptDialog", Json{{"accept", dialog->type == "beforeunload"}}, session);
    } else {
      events.push_back(Event{Event::DIALOG, page, dialog, nullptr});
    }
  } else if (method == "Fetch.requestPaused") {
    // Paused requests are those matching the patterns passed to Fetch.enable; each one is failed
    // as blocked by the client.
    queue_post("Fetch.failRequest", Json{{"requestId", params.value("requestId", "")}, {"errorReason", "BlockedByClient"}},
               session);
  }
}

}  // namespace browser_detail

using browser_detail::Core;
using browser_detail::Deadline;

// ---- Dialog ----

const std::string& Dialog::type() const { return state_->type; }
const std::string& Dialog::message() const { return state_->message; }
const std::string& Dialog::default_value() const { return state_->default_value; }
bool Dialog::handled() const { return state_->handled; }

namespace {
// handled is set before the call, so a second accept or dismiss does nothing even when this one
// fails; with the browser gone it returns quietly.
void answer_dialog(const std::shared_ptr<browser_detail::DialogState>& state, Json params) {
  if (state->handled) return;
  state->handled = true;
  auto core = state->core.lock();
  if (!core || core->closed) return;
  try {
    core->call("Page.handleJavaScriptDialog", std::move(params), state->session_id, Deadline(10000));
  } catch (const browser_detail::CommandError&) {
    // The dialog went away by itself (its page navigated or closed).
  }
}
}  // namespace

void Dialog::accept(const std::string& prompt_text) {
  Json params{{"accept", true}};
  // promptText is sent only for prompt dialogs; other types get accept alone.
  if (state_->type == "prompt") params["promptText"] = prompt_text;
  answer_dialog(state_, std::move(params));
}

void Dialog::dismiss() { answer_dialog(state_, Json{{"accept", false}}); }

// ---- Download ----

std::string Download::url() const { return state_->url; }
std::string Download::suggested_filename() const { return state_->suggested_filename; }

bool Download::finished() const {
  auto core = state_->core.lock();
  // With the Core gone the download counts as finished, so nothing waits on it for ever.
  if (!core) return true;
  std::lock_guard lock(core->mutex);
  return state_->state != "inProgress";
}

std::optional<std::string> Download::failure(int timeout_ms) {
  auto core = state_->core.lock();
  if (!core || core->closed) throw BrowserError("The browser has been closed");
  core->wait_until([&] { return state_->state != "inProgress"; }, Deadline(timeout_ms),
                   "download of " + state_->url);
  std::lock_guard lock(core->mutex);
  if (state_->state == "completed") return std::nullopt;
  // A cancel without its own text reads "canceled".
  return state_->failure.empty() ? std::string("canceled") : state_->failure;
}

void Download::save_as(const std::filesystem::path& target, int timeout_ms) {
  if (auto failed = failure(timeout_ms)) throw BrowserError("Download failed: " + *failed);
  fs::path source;
  {
    auto core = state_->core.lock();
    std::lock_guard lock(core->mutex);
    source = state_->file;
  }
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  // Written beside the target under a temporary name, flushed, and only then
  // given the target's name: a kill during the copy never leaves a torn file
  // that looks like the download.
  auto bytes = read_file(source);
  if (!bytes) throw BrowserError("Cannot read the download " + utf8_from_path(source));
  // E.g. "report.pdf" is first written as "report.pdf.<random hex>.tmp" in the same folder.
  fs::path temporary = target;
  temporary += ".";
  temporary += random_hex(8);
  temporary += ".tmp";
  try {
    replace_file_atomically(target, temporary, *bytes);
  } catch (const std::exception& e) {
    throw BrowserError("Cannot save the download to " + utf8_from_path(target) + ": " + e.what());
  }
}

// ---- Page ----

void Page::navigate(const std::string& url, int timeout_ms) {
  auto core = state_->lock_core();
  Deadline deadline(timeout_ms);
  std::string what = "navigating to \"" + url + "\"";
  // Downloads known before the navigation; a download it starts shows up as this count growing.
  size_t downloads_before = 0;
  {
    std::lock_guard lock(core->mutex);
    downloads_before = core->downloads.size();
  }
  Json result = core->call("Page.navigate", Json{{"url", url}}, state_->session_id, deadline);
  // A navigation that turns into a download has no document to wait for; the
  // browser also reports it as aborted, which is no failure here.
  if (result.value("isDownload", false)) return;
  if (auto error = result.value("errorText", ""); !error.empty()) {
    // Older Chrome (123, say) does not say "isDownload" and reports the download
    // only as an aborted navigation; the download's own event, which may
    // follow the answer, tells the two apart.
    if (error == "net::ERR_ABORTED" && !result.contains("isDownload")) {
      // Waits at most the remaining time capped to 0..5000 ms: 12000 ms left gives 5000, 300 ms
      // left gives 300. No new download in that time leaves the aborted navigation an error.
      try {
        core->wait_until([&] { return core->downloads.size() > downloads_before; },
                         Deadline(std::clamp(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   deadline.at - browser_detail::Clock::now())
                                                                   .count()),
                                             0, browser_detail::OLD_DOWNLOAD_GRACE_MS)),
                         what);
        return;
      } catch (const BrowserTimeout&) {
      }
    }
    // Any other error text, e.g. a failed name lookup, fails the navigation with the address
    // appended.
    throw BrowserError(error + " at " + url);
  }
  std::string loader = result.value("loaderId", "");
  state_->isolated_context = 0;
  // Without a loader the document stayed the same, so there is no load to wait for.
  if (loader.empty()) return;  // same-document navigation
  // Ends on DOMContentLoaded of this very loader or on the page closing, which the next step turns
  // into an error.
  core->wait_until(
      [&] {
        auto found = state_->lifecycle.find(loader);
        return state_->closed || (found != state_->lifecycle.end() && found->second.count("DOMContentLoaded"));
      },
      deadline, what);
  bool committed_seen = false;
  {
    std::lock_guard lock(core->mutex);
    if (state_->closed) throw BrowserError("Page closed while " + what);
    committed_seen = state_->lifecycle[loader].count(browser_detail::NAVIGATED) > 0;
  }
  if (!committed_seen) {
    // After a switch of renderer process the browser may not report the
    // commit of the main frame; ask the document for its address instead.
    Json address = core->call("Runtime.evaluate", Json{{"expression", "document.URL"}, {"returnByValue", true}},
                              state_->session_id, deadline);
    if (address.contains("result") && address["result"].value("value", Json()).is_string()) {
      std::lock_guard lock(core->mutex);
      state_->url = address["result"]["value"].get<std::string>();
    }
  }
}

// A negative time counts as 0: the call then only delivers pending notifications and runs the
// check once.
void Page::wait_for_timeout(int ms) { state_->lock_core()->sleep(std::chrono::milliseconds(std::max(ms, 0))); }

// The reader thread writes url, so it is read under the mutex; with the Core gone the last known
// address is returned.
std::string Page::url() const {
  auto core = state_->core.lock();
  if (!core) return state_->url;
  std::lock_guard lock(core->mutex);
  return state_->url;
}

bool Page::is_closed() const {
  auto core = state_->core.lock();
  if (!core) return true;
  std::lock_guard lock(core->mutex);
  return state_->closed;
}

// A CommandError from closeTarget is ignored, then the wait lasts until the detach event has
// marked the page closed, so on return it is gone from pages().
void Page::close(int timeout_ms) {
  if (is_closed()) return;
  auto core = state_->lock_core();
  Deadline deadline(timeout_ms);
  try {
    core->call("Target.closeTarget", Json{{"targetId", state_->target_id}}, "", deadline);
  } catch (const browser_detail::CommandError&) {
    // Already going away.
  }
  core->wait_until([&] { return state_->closed; }, deadline, "closing the page");
}

void Page::bring_to_front() {
  state_->lock_core()->call("Page.bringToFront", Json::object(), state_->session_id, Deadline(10000));
}

std::string Page::screenshot(int timeout_ms) {
  auto core = state_->lock_core();
  Deadline deadline(timeout_ms);
  // A tab in the background of a visible window draws no frames to capture.
  core->call("Page.bringToFront", Json::object(), state_->session_id, deadline);
  Json metrics = core->call("Page.getLayoutMetrics", Json::object(), state_->session_id, deadline);
  // The CSS-pixel size is preferred; the device-pixel contentSize is the fallback when it is
  // absent.
  Json size = metrics.contains("cssContentSize") ? metrics["cssContentSize"] : metrics.value("contentSize", Json::object());
  // Rounded up so the clip covers partial pixels, e.g. a width of 1280.4 gives 1281.
  double width = std::ceil(size.value("width", 0.0));
  double height = std::ceil(size.value("height", 0.0));
  Json params{{"format", "png"}, {"captureBeyondViewport", true}, {"fromSurface", true}};
  // The clip is set only when the size is known; otherwise the capture uses the browser's own
  // default.
  if (width >= 1 && height >= 1)
    params["clip"] = Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}};
  Json shot = core->call("Page.captureScreenshot", params, state_->session_id, deadline);
  auto bytes = base64_decode(shot.value("data", ""));
  if (!bytes) throw BrowserError("The browser sent an unreadable screenshot");
  return *bytes;
}

void Page::screenshot(const std::filesystem::path& target, int timeout_ms) {
  std::string bytes = screenshot(timeout_ms);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failure in the final flush is caught as well as one in the write.
  if (!out) throw BrowserError("Cannot write the screenshot to " + utf8_from_path(target));
}

Json Page::evaluate(const std::string& expression, int timeout_ms) {
  auto core = state_->lock_core();
  Json result = core->call("Runtime.evaluate",
                           Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                           state_->session_id, Deadline(timeout_ms));
  if (result.contains("exceptionDetails")) {
    const Json& details = result["exceptionDetails"];
    // The exception's description is preferred; when it is absent or empty the details' text is
    // used.
    std::string text = details.contains("exception") ? details["exception"].value("description", "")
                                                     : details.value("text", "");
    throw BrowserError("JavaScript error: " + (text.empty() ? details.value("text", "") : text));
  }
  // A value that has no JSON form, such as undefined, comes back as a null Json.
  return result.contains("result") ? result["result"].value("value", Json()) : Json();
}

HandlerId Page::on_dialog(std::function<void(Dialog&)> handler) {
  auto core = state_->lock_core();
  // One counter serves all handler kinds, so an id is unique across dialog, download and page
  // handlers.
  HandlerId id = core->next_handler++;
  std::lock_guard lock(core->mutex);
  state_->dialog_handlers[id] = std::move(handler);
  return id;
}

// After the Core is gone removal is a no-op.
void Page::remove_dialog_handler(HandlerId id) {
  if (auto core = state_->core.lock()) {
    std::lock_guard lock(core->mutex);
    state_->dialog_handlers.erase(id);
  }
}

HandlerId Page::on_download(std::function<void(const DownloadRef&)> handler) {
  auto core = state_->lock_core();
  HandlerId id = core->next_handler++;
  std::lock_guard lock(core->mutex);
  state_->download_handlers[id] = std::move(handler);
  return id;
}

void Page::remove_download_handler(HandlerId id) {
  if (auto core = state_->core.lock()) {
    std::lock_guard lock(core->mutex);
    state_->download_handlers.erase(id);
  }
}

// The handler is registered before `action` runs, so a download the action starts at once is not
// missed; only the first download is kept. Handlers run only while a wait delivers notifications,
// so `seen` is set inside wait_until. The guard, declared after `seen`, removes the handler on
// every exit, time-out included, before `seen` goes out of scope.
DownloadRef Page::expect_download(const std::function<void()>& action, int timeout_ms) {
  auto core = state_->lock_core();
  Deadline deadline(timeout_ms);
  DownloadRef seen;
  HandlerId id = on_download([&seen](const DownloadRef& download) {
    if (!seen) seen = download;
  });
  struct Remove {
    Page* page;
    HandlerId id;
    ~Remove() { page->remove_download_handler(id); }
  } remove{this, id};
  action();
  core->wait_until([&] { return seen != nullptr; }, deadline, "waiting for a download");
  return seen;
}

// ---- BrowserContext ----

BrowserContext::BrowserContext(const LaunchOptions& options) : core_(std::make_shared<Core>(options)) {
  // A constructor that throws runs no destructor, so a failed start shuts down here; otherwise the
  // process and reader thread would outlive the object.
  try {
    core_->start();
  } catch (...) {
    core_->shutdown();
    throw;
  }
}

BrowserContext::~BrowserContext() { close(); }

void BrowserContext::close() noexcept {
  if (core_) core_->shutdown();
}

bool BrowserContext::is_closed() const { return core_->closed; }

bool BrowserContext::is_connected() const {
  if (core_->closed) return false;
  std::lock_guard lock(core_->mutex);
  return !core_->disconnected;
}

void BrowserContext::clear_session_cookies(int timeout_ms) {
  if (core_->closed) throw BrowserError("The browser has been closed");
  Deadline deadline(timeout_ms);
  std::string session;
  {
    std::lock_guard lock(core_->mutex);
    // Cookies are deleted through the first open page's session, as Network.deleteCookies needs
    // one; listing them needs none.
    if (!core_->pages.empty()) session = browser_detail::state_of(*core_->pages.front())->session_id;
  }
  if (session.empty()) throw BrowserError("No open page to clear the session cookies through");
  Json cookies = core_->call("Storage.getCookies", Json::object(), "", deadline).value("cookies", Json::array());
  for (const auto& cookie : cookies) {
    if (!cookie.is_object() || cookie.value("session", false) != true) continue;
    // Matched exactly: a host-only cookie's domain has no leading dot, a
    // domain cookie's has one, so only this very cookie goes.
    Json params{{"name", cookie.value("name", "")}, {"domain", cookie.value("domain", "")},
                {"path", cookie.value("path", "")}};
    // The partition key is copied, so a partitioned cookie is matched and deleted too.
    if (cookie.contains("partitionKey")) params["partitionKey"] = cookie["partitionKey"];
    core_->call("Network.deleteCookies", std::move(params), session, deadline);
  }
}

// A copy taken under the mutex, so the caller may iterate it while the reader adds or removes
// pages.
std::vector<PageRef> BrowserContext::pages() const {
  std::lock_guard lock(core_->mutex);
  return core_->pages;
}

PageRef BrowserContext::new_page(int timeout_ms) {
  if (core_->closed) throw BrowserError("The browser has been closed");
  Deadline deadline(timeout_ms);
  // The target is registered by the attach event, not by this reply, so the wait below lasts until
  // on_event has entered it in by_target; its PAGE notification still reaches on_page handlers.
  Json created = core_->call("Target.createTarget", Json{{"url", "about:blank"}}, "", deadline);
  std::string target = created.value("targetId", "");
  core_->wait_until([&] { return core_->by_target.count(target) > 0; }, deadline, "opening a page");
  std::lock_guard lock(core_->mutex);
  return core_->by_target[target];
}

HandlerId BrowserContext::on_page(std::function<void(const PageRef&)> handler) {
  HandlerId id = core_->next_handler++;
  std::lock_guard lock(core_->mutex);
  core_->page_handlers[id] = std::move(handler);
  return id;
}

void BrowserContext::remove_page_handler(HandlerId id) {
  std::lock_guard lock(core_->mutex);
  core_->page_handlers.erase(id);
}

HandlerId BrowserContext::on_download(std::function<void(const DownloadRef&)> handler) {
  HandlerId id = core_->next_handler++;
  std::lock_guard lock(core_->mutex);
  core_->download_handlers[id] = std::move(handler);
  return id;
}

void BrowserContext::remove_download_handler(HandlerId id) {
  std::lock_guard lock(core_->mutex);
  core_->download_handlers.erase(id);
}

void BrowserContext::abort_requests(const std::vector<std::string>& url_patterns) {
  if (core_->closed) throw BrowserError("The browser has been closed");
  std::vector<std::string> sessions;
  Json patterns = Json::array();
  {
    std::lock_guard lock(core_->mutex);
    // Patterns accumulate over calls, and the full list is sent, so each page ends up with every
    // pattern given so far.
    for (const auto& pattern : url_patterns) core_->abort_patterns.push_back(pattern);
    for (const auto& pattern : core_->abort_patterns) patterns.push_back(Json{{"urlPattern", pattern}});
    for (const auto& page : core_->pages) sessions.push_back(browser_detail::state_of(*page)->session_id);
  }
  for (const auto& session : sessions) {
    try {
      // Each open page gets its own Fetch.enable, one at a time, each with a 10000 ms limit.
      core_->call("Fetch.enable", Json{{"patterns", patterns}}, session, Deadline(10000));
    } catch (const BrowserError&) {
      // A page that closed meanwhile needs no rule.
    }
  }
}

std::string BrowserContext::browser_version() const { return core_->version; }

void BrowserContext::set_check(std::function<void()> check) { core_->options.check = std::move(check); }

// 0 when no process is held, as after close.
long BrowserContext::pid() const { return core_->process ? core_->process->pid() : 0; }

}  // namespace arvendo
