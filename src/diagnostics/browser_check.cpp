// The synthetic browser check: the local Chrome, a local page that imitates a
// portal form with a delayed download link, and a download compared with the
// fixture PDF. Every request to the network is refused, so the check proves
// the browser and the automation without talking to anyone.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "arvendo/build_config.h"
#include "browser/browser.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/settings.h"
#include "common/temp_folder.h"
#include "diagnostics/diagnostics.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace arvendo {

namespace {

constexpr const char* TEMPLATE_NAME = "browser-check.html";
constexpr const char* UC_LABEL = "UC de teste";
constexpr const char* DOCUMENT_LABEL = "Documento de teste";
constexpr const char* SUBMIT_NAME = "Enviar";
constexpr const char* LINK_NAME = "Baixar PDF de teste";
constexpr const char* TEST_UC = "000000000000001";
constexpr const char* TEST_DOCUMENT = "00000000000";
constexpr std::pair<int, int> VIEWPORT{1120, 760};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double round2(double value) { return std::round(value * 100.0) / 100.0; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The file address of an absolute path: "file:///home/a%20b/x.html",
// "file:///C:/Users/x.html". Every byte outside the plain path characters is
// percent-encoded.
std::string file_url(const fs::path& path) {
  const std::u8string generic = fs::absolute(path).generic_u8string();
  std::string url = "file://";
  if (generic.empty() || generic.front() != u8'/') url += '/';
  for (char8_t c8 : generic) {
    const auto c = static_cast<unsigned char>(c8);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

std::string read_template(const fs::path& path) {
  auto text = read_file(path);
  if (!text)
    throw fs::filesystem_error("page template", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return *text;
}

}  // namespace

fs::path browser_check_template() {
  std::vector<fs::path> candidates;
  try {
    // Installed: the "fixtures" data folder ships beside the executable.
    candidates.push_back(current_executable_path().parent_path() / "fixtures" / TEMPLATE_NAME);
  } catch (const std::exception&) {
    // Without our own path only the development copy can be found.
  }
#ifdef ARVENDO_SOURCE_FIXTURES_DIR
  // Development builds run from the build tree; the page lives in the sources
  // (the definition exists only when development overrides are compiled in).
  candidates.push_back(fs::path(ARVENDO_SOURCE_FIXTURES_DIR) / TEMPLATE_NAME);
#endif
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  throw fs::filesystem_error("page template", candidates.empty() ? fs::path(TEMPLATE_NAME) : candidates.front(),
                             std::make_error_code(std::errc::no_such_file_or_directory));
}

Json browser_check(const fs::path& folder, const BrowserCheckOptions& options) {
  const auto chrome = chrome_path();
  if (!chrome) throw std::runtime_error(NO_CHROME_MESSAGE);

  fs::create_directories(folder);
  const fs::path template_path = options.page_template.empty() ? browser_check_template() : options.page_template;
  std::string page_text = read_template(template_path);
  const std::string pdf = fixture_pdf();
  replace_all(page_text, PDF_PLACEHOLDER, base64_encode(pdf));
  const fs::path page_path = folder / BROWSER_CHECK_PAGE;
  write_text_file(page_path, page_text);

  const auto started = Clock::now();
  // Declared before the browser so that it is removed after the browser closed.
  TempFolder profile("arvendo-browser-check-");
  LaunchOptions launch;
  launch.executable = *chrome;
  launch.profile = profile.path();
  launch.headless = options.headless.value_or(headless_requested());
  launch.viewport = VIEWPORT;
  BrowserContext context(launch);
  struct Closer {
    BrowserContext& context;
    ~Closer() { context.close(); }
  } closer{context};

  // Nothing leaves the computer: the page is local and must stay that way.
  context.abort_requests({"http://**/*", "https://**/*"});
  const auto open_pages = context.pages();
  PageRef page = open_pages.empty() ? context.new_page() : open_pages.front();
  page->navigate(file_url(page_path));

  const Locator uc_field = page->get_by_label(TextMatch::exact(UC_LABEL));
  uc_field.fill(TEST_UC);
  page->get_by_label(TextMatch::exact(DOCUMENT_LABEL)).fill(TEST_DOCUMENT);

  const Locator submit = page->get_by_role("button", TextMatch::exact(SUBMIT_NAME));
  const auto pressed = Clock::now();
  submit.click();
  const Locator link = page->get_by_role("link", TextMatch::exact(LINK_NAME));
  link.wait_for(ElementState::VISIBLE, options.link_timeout_ms);
  const double waited = seconds_since(pressed);

  DownloadRef download =
      page->expect_download([&] { link.click(options.download_timeout_ms); }, options.download_timeout_ms);
  const fs::path saved = folder / BROWSER_CHECK_DOWNLOAD;
  download->save_as(saved, options.download_timeout_ms);
  const std::string digest = sha256_file(saved);
  const auto size = fs::file_size(saved);

  page->screenshot(folder / BROWSER_CHECK_SCREENSHOT);
  const std::string filled = uc_field.input_value();

  // A link that showed early did not imitate the portal's delay.
  const bool ok = waited >= MIN_LINK_WAIT_SECONDS && digest == sha256_hex(pdf);
  return Json{{"ok", ok},
              {"version", build::VERSION},
              {"synthetic", true},
              {"portal_requests", 0},
              {"filled_uc", filled},
              {"wait_after_submit_seconds", round2(waited)},
              {"download_bytes", static_cast<long long>(size)},
              {"download_sha256", digest},
              {"browser_version", context.browser_version()},
              {"elapsed_seconds", round2(seconds_since(started))}};
}

}  // namespace arvendo
