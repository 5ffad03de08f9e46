#pragma once
// The isolated-profile collector: drives a Chrome of its own, on a persistent
// profile folder, through the distributor's customer portal and downloads the
// bill PDFs of one lease into the lease's work folder.
//
// It only navigates the portal's ordinary pages. Whenever the portal shows a
// block, a challenge, an outage notice or a registration mismatch it stops at
// once and ends with PortalResult; it never reports "no bill" without an
// explicit sign from the portal.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "protocol/collector.h"
#include "protocol/wire.h"

namespace arvendo {

// Scale factors of the collector's own timing; 1.0 is the product's. The
// browser platform's time-outs (navigation, click, text) are not scaled, nor
// is the 500 ms rhythm of the stop check.
struct CollectorTiming {
  double pauses = 1.0;     // every wait between steps (1, 2, 3, 8 s, 0.5 s polls) and the 80 ms typing delay
  double deadlines = 1.0;  // the 60 s form, 45 s answer and 70 s download deadlines
};

// A captured portal dialog.
struct PortalDialog {
  std::string at;       // UTC instant of capture, ISO 8601
  std::string message;  // the dialog's text exactly as shown
};

// A bill row of the result list.
struct ListedRow {
  std::string reference;  // YYYY-MM
  std::string text;       // the row's rendered text
  Locator row;            // the table row, pinned (see Locator::pin)
};

// Lower-case, NFKD, combining marks dropped: "Indisponível" -> "indisponivel".
std::string normalize(std::string_view text);
// The first month/year reference of a text as YYYY-MM ("MAI / 2024", "05/2024"),
// or the empty text.
std::string reference(std::string_view text);
// Whether a UC option (its rendered text and value attribute) names exactly
// `uc`: the digits of either, without leading zeros, equal the UC's.
bool uc_option_matches(std::string_view option_text, std::string_view option_value, std::string_view uc);
// The birth date as a field of type `field_type` expects it: a date field
// gets dd/mm/yyyy rewritten as yyyy-mm-dd; other fields get it unchanged.
// Throws std::invalid_argument when a date with "/" has not exactly three parts.
std::string birth_date_for_field(const std::string& birth_date, const std::string& field_type);

// While one of these lives on a thread, the isolated-profile collections run
// on that thread share one browser instead of starting one each: a list of
// jobs pays for one browser start. Each collection still begins as it would
// in a browser of its own: on a fresh blank page, with no page of an earlier
// collection left open and no session cookie left over (the cookies with an
// expiry stay on the profile, as they do across restarts). A browser that
// went away between collections is started again for the next one; the
// browser is closed when the scope ends, whichever way it ends.
class IsolatedBrowserScope {
 public:
  IsolatedBrowserScope();
  ~IsolatedBrowserScope();
  IsolatedBrowserScope(const IsolatedBrowserScope&) = delete;
  IsolatedBrowserScope& operator=(const IsolatedBrowserScope&) = delete;

  // The innermost scope of the calling thread, or nullptr.
  static IsolatedBrowserScope* current();
  // The browser kept now (nullptr when none is): for looking, not for driving.
  BrowserContext* browser() const { return context_.get(); }
  // How many browsers this scope started.
  int launches() const { return launches_; }
  void close() noexcept;

 private:
  friend class BrowserCollector;
  // The page a collection starts on, in the browser kept for `options`
  // (started when none runs, when it went away, or when it runs another
  // profile or executable). Its check callback becomes `options.check`.
  BrowserContext& begin(const LaunchOptions& options, PageRef& page);
  // After a collection: its check callback is dropped, its pages are closed
  // and the session cookies cleared, so that nothing of it runs until the
  // next one. A browser that fails this is not kept.
  void end() noexcept;
  // Opens a blank page, closes every other one and clears the session cookies.
  PageRef tidy();

  std::unique_ptr<BrowserContext> context_;
  std::filesystem::path profile_;
  std::filesystem::path executable_;
  PageRef ready_;  // the blank page the next collection starts on
  int launches_ = 0;
  IsolatedBrowserScope* outer_;
};

class BrowserCollector {
 public:
  BrowserCollector(Lease lease, std::filesystem::path folder, std::filesystem::path profile, CheckCallback check,
                   ObserveCallback observe, StatusCallback status = {}, CollectorTiming timing = {});

  // The whole collection: the downloaded PDFs in download order. Raises
  // PortalResult for classified portal outcomes; any other failure passes to
  // the caller after the evidence files are written. The browser is always
  // closed before it returns, unless an IsolatedBrowserScope of this thread
  // keeps it for the next collection. As soon as the browser answers, its version as
  // it reports it is written to "browser-version.txt" in the work folder.
  Paths run();

  // Steps (run calls login and then collect).
  void dialog(Dialog& dialog);
  std::string guard(Page& page);
  void wait(Page& page, double seconds);
  void fill(Page& page, const Locator& element, const std::string& text);
  void login(Page& page);
  void select_uc(Page& page);
  std::vector<ListedRow> rows(Page& page);
  std::filesystem::path download(Page& page, BrowserContext& context, const Locator& action,
                                 const std::filesystem::path& target);
  // Downloads a listed row's bill into "<reference>.pdf", after making sure
  // the row still shows that reference (finding it again when the list was
  // re-rendered meanwhile).
  std::filesystem::path download_row(Page& page, BrowserContext& context, const ListedRow& row);
  Paths collect(Page& page, BrowserContext& context);

  const std::vector<PortalDialog>& messages() const { return messages_; }
  const Lease& lease() const { return lease_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Portal pages, formed from portal_origin().
  static std::string home_url();
  static std::string second_copy_url();
  static std::string history_url();

 private:
  // The steps in progress, outermost first; the failure evidence names the
  // steps a failure passed through.
  struct Step {
    Step(BrowserCollector& collector, std::string name);
    ~Step();
    BrowserCollector& collector;
    int uncaught;
  };

  // Waits (until `give_up`, at least 1 s) for a started download to finish
  // and saves it to `target` once it passes the PDF tests.
  std::filesystem::path save_download(Download& started, const std::filesystem::path& target,
                                      std::chrono::steady_clock::time_point give_up);
  int pause_ms(double seconds) const;
  std::chrono::milliseconds deadline(double seconds) const;
  void say(const std::string& text) const;

  Lease lease_;
  std::filesystem::path folder_;
  std::filesystem::path profile_;
  CheckCallback check_;
  ObserveCallback observe_;
  StatusCallback status_;
  CollectorTiming timing_;
  std::vector<PortalDialog> messages_;
  std::vector<std::string> steps_;
  std::string failed_in_;
};

// The job runtime's default collector: constructs a BrowserCollector with the
// given timing and runs it.
DefaultCollector isolated_profile_collector(CollectorTiming timing = {});

}  // namespace arvendo
