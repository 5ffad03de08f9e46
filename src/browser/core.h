#pragma once
// Internals of the DevTools client: the connection with its reader thread,
// the per-page state the reader keeps up to date, and the waits of the
// calling thread. Not part of the public API.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser/browser.h"
#include "common/temp_folder.h"
#include "platform/debug_pipe.h"

namespace arvendo::browser_detail {

using Clock = std::chrono::steady_clock;

// A limit for one operation: the instant it ends and how it was asked for.
struct Deadline {
  Clock::time_point at;
  int ms;
  explicit Deadline(int timeout_ms) : at(Clock::now() + std::chrono::milliseconds(timeout_ms)), ms(timeout_ms) {}
  bool passed() const { return Clock::now() >= at; }
};

// An error answer of the browser to a command.
class CommandError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

struct PageState {
  std::weak_ptr<Core> core;
  std::string target_id;
  std::string session_id;
  // Guarded by Core::mutex:
  bool closed = false;
  std::string url;
  std::map<std::string, std::set<std::string>> lifecycle;  // main-frame loader id -> events seen
  std::set<std::string> frames;
  std::map<HandlerId, std::function<void(Dialog&)>> dialog_handlers;
  std::map<HandlerId, std::function<void(const DownloadRef&)>> download_handlers;
  // Calling thread only: the isolated world the locators run in, and the
  // world that holds the engine already (0: none does).
  long isolated_context = 0;
  long engine_context = 0;

  std::shared_ptr<Core> lock_core() const;
};

struct DialogState {
  std::weak_ptr<Core> core;
  std::string session_id;
  std::string type, message, default_value;
  bool handled = false;
};

struct DownloadState {
  std::string guid, url, suggested_filename;
  // Guarded by Core::mutex: "inProgress", "completed" or "canceled".
  std::string state = "inProgress";
  std::string failure;
  std::filesystem::path file;
  std::weak_ptr<Core> core;
};

struct Event {
  enum Kind { PAGE, DIALOG, DOWNLOAD } kind;
  PageRef page;
  std::shared_ptr<DialogState> dialog;
  DownloadRef download;
};

struct Core : std::enable_shared_from_this<Core> {
  LaunchOptions options;
  std::unique_ptr<DebugPipeProcess> process;
  std::thread reader;
  std::unique_ptr<TempFolder> download_folder;
  std::filesystem::path download_dir;
  std::string version;
  bool closed = false;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<long, std::string> awaited;  // command id -> session
  std::map<long, Json> replies;
  bool disconnected = false;
  std::vector<PageRef> pages;                   // open pages in opening order
  std::map<std::string, PageRef> by_target;     // every page ever attached
  std::map<std::string, PageRef> by_session;
  std::map<std::string, std::shared_ptr<DownloadState>> downloads;
  std::deque<Event> events;
  std::map<HandlerId, std::function<void(const PageRef&)>> page_handlers;
  std::map<HandlerId, std::function<void(const DownloadRef&)>> download_handlers;  // of every page
  std::vector<std::string> abort_patterns;

  std::atomic<long> next_id{1};
  std::atomic<HandlerId> next_handler{1};
  std::mutex write_mutex;
  bool dispatching = false;  // calling thread only
  bool trace = false;

  explicit Core(const LaunchOptions& launch);
  void start();
  void shutdown() noexcept;

  // Any thread: send without waiting for the answer.
  void post(const std::string& method, Json params, const std::string& session = "");
  // Calling thread: send and wait for the answer's result.
  Json call(const std::string& method, Json params, const std::string& session, const Deadline& deadline);
  // Calling thread: `call` in two halves, so that several commands can be on
  // their way at once. Every begun call is finished, or forgotten when its
  // answer no longer matters.
  long begin_call(const std::string& method, Json params, const std::string& session);
  Json finish_call(long id, const std::string& method, const std::string& session, const Deadline& deadline);
  void forget_call(long id) noexcept;
  // Calling thread: wait until `ready` (called under the mutex) holds,
  // delivering events and calling the check callback meanwhile.
  void wait_until(const std::function<bool()>& ready, const Deadline& deadline, const std::string& what);
  // Calling thread: let time pass (events delivered, check called).
  void sleep(std::chrono::milliseconds duration);
  void sleep_until(Clock::time_point until);
  void dispatch_events();
  void run_check();

  PageRef page_for_session(const std::string& session) const;  // under mutex

 private:
  void read_loop();
  void handle(std::string_view text);
  void on_event(const std::string& method, const Json& params, const std::string& session,
                std::vector<std::pair<std::string, std::pair<Json, std::string>>>& posts);
  bool send(long id, const std::string& method, Json params, const std::string& session);
};

// The source of the locator engine (one JavaScript function).
extern const char* const LOCATOR_ENGINE;

}  // namespace arvendo::browser_detail
