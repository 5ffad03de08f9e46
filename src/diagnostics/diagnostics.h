#pragma once
// Diagnostics: prove, without touching the portal, the job queue, the user's
// login or Chrome profile, that this computer can run the agent.
//
//  - environment_check: Chrome present, the secret store round trip on a
//    throw-away secret, and (on request) an HTTPS probe of the matrix's
//    health page. Failures are recorded in the result, not raised.
//  - fixture_pdf: a small synthetic PDF, identical on every computer.
//  - browser_check: drives the local Chrome through a synthetic page that
//    imitates a portal form with a delayed download link, and proves that the
//    download arrives intact. Every failure is raised.
//  - diagnostic_report: the whole report.json of --diagnostic and
//    --browser-check.
//
// Everything runs on the calling thread; the browser check runs Chrome as a
// child process for its duration and always closes it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace arvendo {

inline constexpr const char* HEALTH_PATH = "/api/v1/health";
inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{15000};
inline constexpr const char* NO_CHROME_MESSAGE = "Chrome local nao encontrado.";
inline constexpr const char* DIAGNOSTIC_FAILURE_MESSAGE =
    "A verificacao local nao concluiu. Consulte a evidencia de homologacao.";
// The page template's stand-in for the Base64 of the fixture PDF.
inline constexpr const char* PDF_PLACEHOLDER = "__PDF_BASE64__";
// The link must take at least this long after the press to count as a
// portal-like delayed download.
inline constexpr double MIN_LINK_WAIT_SECONDS = 9.0;
// Files the browser check leaves in the report folder.
inline constexpr const char* BROWSER_CHECK_PAGE = "browser-check.html";
inline constexpr const char* BROWSER_CHECK_DOWNLOAD = "synthetic-download.pdf";
inline constexpr const char* BROWSER_CHECK_SCREENSHOT = "browser-check.png";

// The environment result: version, platform, architecture, chrome_found,
// dpapi ("ok" | "failed"), matrix_tls ("ok" | "failed" |
// "not_tested"), production_collection (false), checked_at, and
// matrix_http_status only when the matrix answered. `matrix_timeout` is the
// probe's limit (tests shrink it). Only an answer that is not HTTP at all
// escapes, as ProtocolError.
//
// dpapi is the round trip of a throw-away secret through this system's
// secret store: DPAPI on Windows; elsewhere its stand-in (AES-256-GCM under
// the user's key), which is what protects the login there, so the entry
// reports it under the same name and the diagnostic's ok can hold on any
// system. "ok" when the secret comes back unchanged and the stored blob does
// not hold it in the clear; "failed" otherwise. No build leaves it
// "not_tested".
Json environment_check(bool matrix = false, std::chrono::milliseconds matrix_timeout = HEALTH_TIMEOUT);

// The fixture PDF: PDF 1.4, one page, 600 bytes.
std::string fixture_pdf();

struct BrowserCheckOptions {
  // nullopt: headless exactly when ARVENDO_HEADLESS=1 (development builds),
  // otherwise a visible window.
  std::optional<bool> headless;
  // The page template; empty: browser_check_template().
  std::filesystem::path page_template;
  int link_timeout_ms = 25000;      // wait for "Baixar PDF de teste" to show
  int download_timeout_ms = 15000;  // click to finished download
};

// The page template shipped with the agent: "fixtures/browser-check.html"
// beside the running executable (the installed layout); development builds
// then fall back to the source tree's "fixtures" folder. Throws
// std::filesystem::filesystem_error (no such file) when neither exists.
std::filesystem::path browser_check_template();

// Runs the synthetic browser flow, writing browser-check.html,
// synthetic-download.pdf and browser-check.png into `folder` (created with
// its parents), and returns the browser check result: ok, version,
// synthetic, portal_requests, filled_uc, wait_after_submit_seconds,
// download_bytes, download_sha256, browser_version, elapsed_seconds.
// Without Chrome: std::runtime_error "Chrome local nao encontrado.". Any
// step's failure (template, browser start, time-out, automation) is raised;
// the browser and its temporary profile are closed and removed all the same.
Json browser_check(const std::filesystem::path& folder, const BrowserCheckOptions& options = {});

// The diagnostic report object: version, checked_at, environment (matrix
// probe on), browser_check (only when asked, on `report_folder`), ok; after a
// failed step ok is false and error_type (the failure's class name) and error
// (DIAGNOSTIC_FAILURE_MESSAGE) follow. ok is true exactly when dpapi is
// "ok", chrome_found is true and, when asked, the browser check's ok is true.
// Never throws for a failed check.
Json diagnostic_report(bool with_browser_check, const std::filesystem::path& report_folder,
                       const BrowserCheckOptions& browser_options = {});

}  // namespace arvendo
