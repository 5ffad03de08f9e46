#pragma once
// Browser automation over the Chrome DevTools Protocol (--remote-debugging-pipe).
//
// One BrowserContext is one Chrome process on a persistent profile folder.
// Pages are tabs and pop-ups in opening order. Locators are resolved afresh at
// every action, like a query that is re-run, so they survive page changes.
//
// Threads: a context is used from one thread at a time (the "calling thread").
// A reader thread receives the browser's messages; every notification meant for
// user code (page opened, dialog, download) is queued and delivered on the
// calling thread while it is inside a call of this library (any wait, pause or
// action), so handlers need no locking. Dialogs of a page without a dialog
// handler are dismissed at once.
//
// Waiting: every wait has a limit (milliseconds) and ends with BrowserTimeout;
// while waiting, the context's check callback is called at least every 100 ms
// and whatever it throws ends the wait and passes to the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace arvendo {

// A failure of the browser or of an automation step (browser gone, protocol
// error, element missing where one was required, navigation error).
class BrowserError : public NamedError {
 public:
  using NamedError::NamedError;
  const char* class_name() const noexcept override { return "BrowserError"; }
};
// A wait that reached its limit. Reports name it as the time-out it is.
class BrowserTimeout : public BrowserError {
 public:
  using BrowserError::BrowserError;
  const char* class_name() const noexcept override { return "TimeoutError"; }
};

struct LaunchOptions {
  std::filesystem::path executable;  // chrome.exe / chromium (see chrome_path())
  // --user-data-dir; created when missing, kept afterwards. Downloads land in
  // an owner-only folder inside it, removed when the browser closes (or, after
  // a kill, at the next start on this profile).
  std::filesystem::path profile;
  bool headless = false;             // visible window by default
  // A PDF sent to be shown ("inline") would open in the browser's viewer,
  // where no download begins; with this set the profile's preference makes
  // the browser save every PDF as a download instead.
  bool pdf_downloads = true;
  // Fixed viewport in CSS pixels; none: the page takes the window's size.
  std::optional<std::pair<int, int>> viewport;
  std::vector<std::string> extra_arguments;
  // Set in the browser's environment (tests point HOME at a scratch folder).
  std::vector<std::pair<std::string, std::string>> environment;
  bool browser_stderr = false;  // let the browser's own diagnostics through
  int launch_timeout_ms = 30000;
  int close_grace_ms = 5000;  // Browser.close, then kill after this
  // Called at least every 100 ms inside every wait; throw to end the wait.
  std::function<void()> check;
};

// An element that a pinned locator (Locator::pin) stands for has left the
// document: the page re-rendered it or navigated away.
class ElementDetached : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// How a text, an accessible name or a label is matched. Whitespace in page
// texts is collapsed and trimmed first.
struct TextMatch {
  enum Kind { CONTAINS, EXACT, REGEX };
  Kind kind = CONTAINS;
  std::string text;          // the text, or a JavaScript regular expression
  bool ignore_case = false;  // REGEX only (CONTAINS always ignores case, EXACT never)

  static TextMatch contains(std::string text) { return {CONTAINS, std::move(text), true}; }
  static TextMatch exact(std::string text) { return {EXACT, std::move(text), false}; }
  static TextMatch regex(std::string pattern, bool ignore_case = false) {
    return {REGEX, std::move(pattern), ignore_case};
  }
};

enum class ElementState { VISIBLE, HIDDEN, ATTACHED, DETACHED };

class Page;
class Download;
class Dialog;
using PageRef = std::shared_ptr<Page>;
using DownloadRef = std::shared_ptr<Download>;
using HandlerId = uint64_t;

namespace browser_detail {
struct Core;
struct PageState;
struct DownloadState;
struct DialogState;
PageState* state_of(const Page& page);
}  // namespace browser_detail

// A lazy query. Single-element operations act on the first match in document
// order (after nth/first). Locating:
//  - CSS selectors, with the case-insensitive attribute flag ([name*='x' i])
//    and the extension `:visible` (non-empty box and not hidden by style; it
//    may end any compound selector followed by descendant or child parts);
//  - role with an optional accessible-name match (ARIA implicit roles);
//  - text: the innermost elements whose text matches;
//  - label: form controls whose label, aria-label or aria-labelledby matches.
class Locator {
 public:
  Locator locator(const std::string& css) const;  // within each match
  Locator get_by_role(const std::string& role, std::optional<TextMatch> name = std::nullopt) const;
  Locator get_by_text(const TextMatch& text) const;
  Locator get_by_label(const TextMatch& text) const;
  Locator filter(const TextMatch& has_text) const;  // keeps matches whose text contains it
  Locator first() const { return nth(0); }
  Locator last() const { return nth(-1); }
  Locator nth(int index) const;  // negative counts from the end
  // The element this locator matches now (its first match, waited for up to
  // the time-out): the returned locator, and every locator made from it,
  // acts on that element only and fails with ElementDetached once it has
  // left the document, instead of finding whatever took its place.
  Locator pin(int timeout_ms = 30000) const;

  // Immediate answers, no waiting (false when nothing matches).
  int count() const;
  bool is_visible() const;
  bool is_enabled() const;

  void wait_for(ElementState state = ElementState::VISIBLE, int timeout_ms = 30000) const;
  // Waits until the element is visible, enabled, stable (same box over two
  // animation frames) and not covered at its centre, scrolls it into view and
  // clicks its centre with real mouse events. Should another element receive
  // the events (the page changed under the pointer), they are stopped before
  // the page sees them and the click is tried again.
  void click(int timeout_ms = 30000) const;
  // Sets the value of an input, textarea or editable element and fires
  // input and change; an empty text clears it.
  void fill(const std::string& value, int timeout_ms = 30000) const;
  // Focuses the element and types key by key with `delay_ms` between keys.
  void type(const std::string& text, int delay_ms = 0, int timeout_ms = 30000) const;
  // Focuses the element and presses a named key ("Tab", "Enter", "Escape",
  // "Backspace", "Delete", "ArrowDown", ...) or a single character.
  void press(const std::string& key, int timeout_ms = 30000) const;
  void select_option(const std::string& value, int timeout_ms = 30000) const;
  std::string inner_text(int timeout_ms = 30000) const;
  std::vector<std::string> all_inner_texts() const;  // no waiting
  std::string input_value(int timeout_ms = 30000) const;
  // The attribute's value, or nullopt when the element lacks it.
  std::optional<std::string> get_attribute(const std::string& name, int timeout_ms = 30000) const;

  std::string describe() const;  // for messages

 private:
  friend class Page;
  Locator(std::shared_ptr<browser_detail::PageState> page, Json steps);
  Locator with(Json step) const;
  std::shared_ptr<browser_detail::PageState> page_;
  Json steps_;
};

class Dialog {
 public:
  const std::string& type() const;  // alert, confirm, prompt, beforeunload
  const std::string& message() const;
  const std::string& default_value() const;
  void accept(const std::string& prompt_text = "");
  void dismiss();
  bool handled() const;

 private:
  friend struct browser_detail::Core;
  explicit Dialog(std::shared_ptr<browser_detail::DialogState> state) : state_(std::move(state)) {}
  std::shared_ptr<browser_detail::DialogState> state_;
};

class Download {
 public:
  std::string url() const;
  std::string suggested_filename() const;
  bool finished() const;  // completed or failed
  // Waits until finished; the failure text, or nullopt when it completed.
  std::optional<std::string> failure(int timeout_ms = 30000);
  // Waits until finished and copies the file to `target` (parents created,
  // an existing file replaced); BrowserError when the download failed.
  void save_as(const std::filesystem::path& target, int timeout_ms = 30000);

 private:
  friend struct browser_detail::Core;
  explicit Download(std::shared_ptr<browser_detail::DownloadState> state) : state_(std::move(state)) {}
  std::shared_ptr<browser_detail::DownloadState> state_;
};

class Page {
 public:
  // Loads the address and returns once the document's DOM content is loaded.
  void navigate(const std::string& url, int timeout_ms = 30000);
  // Lets the page run (and handlers be called) for `ms`; the check callback
  // still ends it early.
  void wait_for_timeout(int ms);
  std::string url() const;
  bool is_closed() const;
  void close(int timeout_ms = 10000);
  void bring_to_front();

  Locator locator(const std::string& css) const;
  Locator get_by_role(const std::string& role, std::optional<TextMatch> name = std::nullopt) const;
  Locator get_by_text(const TextMatch& text) const;
  Locator get_by_label(const TextMatch& text) const;

  // PNG of the full scrollable page.
  std::string screenshot(int timeout_ms = 30000);
  void screenshot(const std::filesystem::path& target, int timeout_ms = 30000);
  // Runs a JavaScript expression in the main frame (promises are awaited) and
  // returns its JSON value.
  Json evaluate(const std::string& expression, int timeout_ms = 30000);

  HandlerId on_dialog(std::function<void(Dialog&)> handler);
  void remove_dialog_handler(HandlerId id);
  HandlerId on_download(std::function<void(const DownloadRef&)> handler);
  void remove_download_handler(HandlerId id);
  // Runs `action` and waits for the first download this page starts.
  DownloadRef expect_download(const std::function<void()>& action, int timeout_ms = 30000);

 private:
  friend struct browser_detail::Core;
  friend browser_detail::PageState* browser_detail::state_of(const Page& page);
  explicit Page(std::shared_ptr<browser_detail::PageState> state) : state_(std::move(state)) {}
  std::shared_ptr<browser_detail::PageState> state_;
};

class BrowserContext {
 public:
  // Starts the browser and connects; throws BrowserError (BrowserTimeout when
  // it does not answer within launch_timeout_ms).
  explicit BrowserContext(const LaunchOptions& options);
  ~BrowserContext();  // close()
  BrowserContext(const BrowserContext&) = delete;
  BrowserContext& operator=(const BrowserContext&) = delete;

  std::vector<PageRef> pages() const;  // open pages in opening order
  PageRef new_page(int timeout_ms = 30000);
  // Called for every page opened later (pop-ups, new tabs).
  HandlerId on_page(std::function<void(const PageRef&)> handler);
  void remove_page_handler(HandlerId id);
  // Called for every download that any page starts, open now or later, also
  // one that closes meanwhile. Removing it is one step, whatever the pages did.
  HandlerId on_download(std::function<void(const DownloadRef&)> handler);
  void remove_download_handler(HandlerId id);
  // Fails every request whose address matches one of the wildcard patterns
  // (`*` any run of characters, `?` one), on every page now and later.
  void abort_requests(const std::vector<std::string>& url_patterns);

  std::string browser_version() const;  // e.g. "120.0.6099.224"
  void set_check(std::function<void()> check);
  long pid() const;

  // Deletes the cookies that last only as long as the browser session, as a
  // restart of the browser would; cookies with an expiry stay. Needs an open page.
  void clear_session_cookies(int timeout_ms = 10000);

  // Browser.close, then kill after the grace period; always reaps the process
  // and removes the download folder. Never throws; idempotent.
  void close() noexcept;
  bool is_closed() const;
  // Whether the browser still answers: false once it was closed or its
  // process went away (crashed, killed).
  bool is_connected() const;

 private:
  std::shared_ptr<browser_detail::Core> core_;
};

}  // namespace arvendo
