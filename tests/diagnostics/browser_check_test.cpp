// The synthetic browser check in real headless Chromium: the shipped page
// template, and small replacement templates that show where the check must
// say no.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "arvendo/build_config.h"
#include "browser/browser.h"
#include "common/crypto.h"
#include "common/files.h"
#include "diagnostics/diagnostics.h"
#include "scratch_environment.h"

namespace fs = std::filesystem;
using namespace arvendo;

namespace {

// One scratch area for the whole test program, created and deleted by the environment below.
arvendo::test::Scratch* scratch = nullptr;

class ScratchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { scratch = new arvendo::test::Scratch(); }
  void TearDown() override {
    delete scratch;
    scratch = nullptr;
  }
};
// Registered during static initialisation. googletest owns the environment and runs its SetUp
// before the first test.
const auto* registered = ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

// A replacement template: the required fields and button, a link that shows
// `delay_ms` after the press and downloads the decoded `payload` expression.
fs::path write_template(const std::string& name, int delay_ms, const std::string& payload = "\"__PDF_BASE64__\"") {
  // The payload is spliced raw into the atob call, so it must be a quoted JavaScript literal. The
  // default is the placeholder that browser_check fills with the fixture's base64.
  const fs::path file = scratch->root() / "templates" / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<label for="uc">UC de teste</label><input id="uc">
<label for="doc">Documento de teste</label><input id="doc">
<button type="button" id="send">Enviar</button>
<a id="link" hidden>Baixar PDF de teste</a>
<script>
document.getElementById("send").addEventListener("click", function () {
  setTimeout(function () {
    var text = atob()" + payload + R"();
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    var link = document.getElementById("link");
    link.href = URL.createObjectURL(new Blob([bytes], {type: "application/pdf"}));
    link.download = "t.pdf";
    link.hidden = false;
  }, )" + std::to_string(delay_ms) + R"();
});
</script></body></html>)";
  return file;
}

// The expected vector fixes the order of the result keys as well as their names.
void expect_result_shape(const Json& result) {
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "synthetic", "portal_requests", "filled_uc",
                                            "wait_after_submit_seconds", "download_bytes", "download_sha256",
                                            "browser_version", "elapsed_seconds"}));
  EXPECT_EQ(result["version"], build::VERSION);
  EXPECT_EQ(result["synthetic"], true);
  EXPECT_EQ(result["portal_requests"], 0);
  EXPECT_EQ(result["filled_uc"], "000000000000001");
  EXPECT_FALSE(result["browser_version"].get<std::string>().empty());
  // Both durations must be floating-point numbers, not integers.
  EXPECT_TRUE(result["wait_after_submit_seconds"].is_number_float());
  EXPECT_TRUE(result["elapsed_seconds"].is_number_float());
}

}  // namespace

TEST(BrowserCheck, ShippedPageProvesAnIntactDelayedDownload) {
  const fs::path template_path = browser_check_template();
  ASSERT_TRUE(fs::is_regular_file(template_path));
  // A folder name with a blank and non-ASCII characters must still make a
  // valid file address.
  const fs::path folder = scratch->root() / "relatório de verificação" / "nested";

  // The nested folder does not exist beforehand. The evidence files read below show that
  // browser_check created it.
  const Json result = browser_check(folder);
  expect_result_shape(result);
  EXPECT_EQ(result["ok"], true) << result.dump();
  const double waited = result["wait_after_submit_seconds"];
  // The wait measured after the press must lie between 9 and 25 seconds, and the total elapsed
  // time includes it.
  EXPECT_GE(waited, 9.0);
  EXPECT_LT(waited, 25.0);
  EXPECT_GE(result["elapsed_seconds"].get<double>(), waited);
  const std::string pdf = fixture_pdf();
  // The fixture PDF is 600 bytes.
  EXPECT_EQ(result["download_bytes"], 600);
  EXPECT_EQ(result["download_sha256"], sha256_hex(pdf));

  // The files left as evidence.
  EXPECT_EQ(read_file(folder / "synthetic-download.pdf"), pdf);
  const auto png = read_file(folder / "browser-check.png");
  ASSERT_TRUE(png);
  // The screenshot must start with the 8-byte PNG signature.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto page = read_file(folder / "browser-check.html");
  ASSERT_TRUE(page);
  // The saved page has the placeholder replaced by the fixture's base64.
  EXPECT_EQ(page->find("__PDF_BASE64__"), std::string::npos);
  EXPECT_NE(page->find(base64_encode(pdf)), std::string::npos);
  // The temporary profile is gone with the browser.
  EXPECT_EQ(scratch->leftovers("arvendo-browser-check-"), 0);
}

TEST(BrowserCheck, PagesThatDoNotImitateThePortalAreNotOk) {
  {
    SCOPED_TRACE("link after 3 seconds");
    BrowserCheckOptions options;
    // A link shown after 3 s delivers intact bytes, but too soon for ok. The measured wait may be
    // off by 1.5 s.
    options.page_template = write_template("early.html", 3000);
    const Json result = browser_check(scratch->root() / "early", options);
    expect_result_shape(result);
    EXPECT_EQ(result["ok"], false);
    EXPECT_NEAR(result["wait_after_submit_seconds"].get<double>(), 3.0, 1.5);
    EXPECT_EQ(result["download_sha256"], sha256_hex(fixture_pdf()));  // intact, but too early
  }
  {
    SCOPED_TRACE("template without the placeholder");
    BrowserCheckOptions options;
    // Downloads "other" instead of the fixture: the page is written unchanged.
    options.page_template = write_template("other.html", 9200, "\"b3RoZXI=\"");
    const std::string original = *read_file(options.page_template);
    const fs::path folder = scratch->root() / "other";
    const Json result = browser_check(folder, options);
    expect_result_shape(result);
    EXPECT_EQ(result["ok"], false);
    EXPECT_GE(result["wait_after_submit_seconds"].get<double>(), 9.0);
    EXPECT_EQ(result["download_bytes"], 5);
    EXPECT_EQ(result["download_sha256"], sha256_hex("other"));
    // With no placeholder to fill, the saved page equals the template byte for byte.
    EXPECT_EQ(read_file(folder / "browser-check.html"), original);
  }
  EXPECT_EQ(scratch->leftovers("arvendo-browser-check-"), 0);
}

TEST(BrowserCheck, MissingLinkEndsWithTimeoutAndClosesTheBrowser) {
  BrowserCheckOptions options;
  // A link delayed 600 s never appears within the 1500 ms link timeout, so browser_check throws
  // BrowserTimeout.
  options.page_template = write_template("never.html", 600000);
  options.link_timeout_ms = 1500;
  const fs::path folder = scratch->root() / "never";
  EXPECT_THROW(browser_check(folder, options), BrowserTimeout);
  // What was written before the failure stays; the profile does not.
  EXPECT_TRUE(fs::exists(folder / "browser-check.html"));
  EXPECT_FALSE(fs::exists(folder / "synthetic-download.pdf"));
  EXPECT_EQ(scratch->leftovers("arvendo-browser-check-"), 0);
}

TEST(BrowserCheck, MissingTemplateFailsBeforeTheBrowserStarts) {
  BrowserCheckOptions options;
  options.page_template = scratch->root() / "no-such-template.html";
  // A missing template throws filesystem_error and leaves no profile folder behind.
  EXPECT_THROW(browser_check(scratch->root() / "missing", options), fs::filesystem_error);
  EXPECT_EQ(scratch->leftovers("arvendo-browser-check-"), 0);
}
