// browser_bench [rounds]: starts headless Chromium `rounds` times (default 5)
// and prints the median and worst time of each platform operation.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "common/crypto.h"
#include "common/text.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace arvendo;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed head of the served page: a labelled input, a button whose click writes "done" into #out,
// and a table left open for page_html to fill and close.
const char* PAGE = R"HTML(<!doctype html><html><body>
<label for="uc">UC</label><input id="uc">
<button id="go" onclick="document.getElementById('out').textContent='done'">Enviar</button>
<div id="out"></div>
<table>)HTML";

// Builds the 200 rows that the visible-row count measures and that the check after each round
// expects; the month cycles through 1 + i % 12, so i = 0 and i = 12 both give "01/2024".
std::string page_html() {
  std::string html = PAGE;
  for (int i = 0; i < 200; ++i) html += "<tr><td>0" + std::to_string(1 + i % 12) + "/2024</td><td><a href='#'>Download</a></td></tr>";
  return html + "</table></body></html>";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument still gives at least one round, so every figure has a value
  // when the median and maximum are read.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto chrome = chrome_path();
  if (!chrome) {
    std::fprintf(stderr, "no Chrome or Chromium found\n");
    return 1;
  }
  httplib::Server server;
  std::string html = page_html();
  // The handler holds html by reference, which is valid because the server is stopped and its
  // thread joined before main returns.
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
  // Binding to port 0's equivalent lets the OS pick a free port, which the URL below reuses;
  // listen_after_bind then serves on a separate thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  fs::path scratch = fs::temp_directory_path() / ("arvendo-browser-bench-" + random_hex(4));
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  // The map sorts names alphabetically, so order keeps the first-seen sequence, and the report
  // lists operations in the order they ran.
  auto record = [&](const std::string& name, double value) {
    if (!figures.count(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  for (int round = 0; round < rounds; ++round) {
    LaunchOptions options;
    options.executable = *chrome;
    // A fresh profile each round keeps one launch's state out of the next; only HOME is shared.
    options.profile = scratch / ("profile-" + std::to_string(round));
    options.headless = true;
    options.environment = {{"HOME", utf8_from_path(scratch / "home")}};
    auto start = Clock::now();
    BrowserContext context(options);
    record("launch (to first page)", ms_since(start));
    auto page = context.pages().front();
    start = Clock::now();
    page->navigate(url);
    record("navigate (domcontentloaded)", ms_since(start));
    start = Clock::now();
    int rows = page->locator("table tr:visible").count();
    record("count table tr:visible (200 rows)", ms_since(start));
    start = Clock::now();
    page->get_by_role("button", TextMatch::regex("^Enviar$", true)).is_visible();
    record("role+name is_visible", ms_since(start));
    start = Clock::now();
    page->get_by_label(TextMatch::exact("UC")).fill("000000000000001");
    record("fill", ms_since(start));
    start = Clock::now();
    page->locator("#uc").type("123", 0);
    record("type 3 keys (no delay)", ms_since(start));
    start = Clock::now();
    page->locator("#go").click();
    record("click (actionability + mouse)", ms_since(start));
    start = Clock::now();
    std::string shot = page->screenshot();
    record("full-page screenshot", ms_since(start));
    start = Clock::now();
    auto second = context.new_page();
    record("new page", ms_since(start));
    start = Clock::now();
    second->close();
    record("close page", ms_since(start));
    start = Clock::now();
    context.close();
    record("close browser (to reaped)", ms_since(start));
    // This only warns; the round's timings are kept either way.
    if (rows != 200 || shot.size() < 100) std::fprintf(stderr, "unexpected page state\n");
  }
  server.stop();
  serving.join();
  // The error_code overload keeps a failed cleanup from throwing after the measurements are done.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  std::printf("%-36s %10s %10s   (%d rounds, %s)\n", "operation", "median ms", "max ms", rounds, chrome->c_str());
  for (const auto& name : order) {
    // Sorted copy: the median is index size / 2, so 5 rounds give the third value and 4 rounds the
    // upper of the two middle values.
    auto values = figures[name];
    std::sort(values.begin(), values.end());
    std::printf("%-36s %10.1f %10.1f\n", name.c_str(), values[values.size() / 2], values.back());
  }
  return 0;
}
