// The relay round trip of the Chrome integration, in milliseconds: a `ping`
// sent from the companion extension (chrome.runtime.sendNativeMessage in one
// of its pages) in a Chromium under Xvfb, through the native host that
// Chrome starts for it, over the pipe to an open bridge session, whose reply
// travels back the same way. For comparison, the same request sent by
// starting the host from here, as Chrome does, without the browser.
//
//   chrome_relay_bench [rounds]        (default 30)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "arvendo/build_config.h"
#include "chrome/bridge.h"
#include "chrome/native_protocol.h"
#include "chrome_rig.h"
#include "common/crypto.h"
#include "common/text.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("%-44s n=%-3zu min %7.2f  median %7.2f  p90 %7.2f  p95 %7.2f  max %7.2f ms\n", what, ms.size(),
              ms.front(), at(0.5), at(0.9), at(0.95), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  fs::path dir = fs::temp_directory_path() / ("arvendo-relay-bench-" + random_hex(6));
  fs::create_directories(dir / "home");
  std::map<std::string, std::string> env = {{"HOME", utf8_from_path(dir / "home")},
                                            {"LOCALAPPDATA", utf8_from_path(dir / "local")},
                                            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(dir / "keys")}};
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  int status = 0;
  {
    Xvfb display;
    std::string id = stage_extension(ARVENDO_EXTENSION_DIR, dir / "extension", "http://127.0.0.1:9");
    Chromium::register_host(dir / "profile", HOST_NAME, ARVENDO_HOST_EXE, id);
    Chromium::Options options;
    options.profile = dir / "profile";
    options.extension = dir / "extension";
    options.display = display.display();
    options.environment = env;
    Chromium chromium(options);
    chromium.wait_for_extension(id, 30s);

    ChromeBridge bridge(Lease("lease-b", "job-b", "VORELIA", "12345678", "segunda-via", utc_now() + 10min, 1,
                              Holder{"Bench", "12345678901", ""}, "", 1),
                        [](UiEvent) {});
    bridge.open();
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done) {
        bridge.poll({});
        bridge.wait_for_request(250ms);  // the collection loop's pause; a request wakes it at once
      }
    });

    // From an extension page (the setup page, opened without a nonce, sends
    // nothing itself): each round is one sendNativeMessage, as the extension
    // sends every report, timed inside the page.
    const std::string page = "chrome-extension://" + id + "/setup.html";
    chromium.open_tab(page);
    chromium.wait_for_value(page, "document.body.dataset.state", "refused", 30s);
    std::vector<double> relayed;
    for (int i = 0; i <= rounds && status == 0; ++i) {
      std::string script =
          "(async () => { const t = performance.now(); const r = await new Promise((ok) => "
          "chrome.runtime.sendNativeMessage('" + std::string(HOST_NAME) + "', {id: " + std::to_string(i) +
          ", op: 'ping', session: '" + bridge.session + "'}, ok)); if (!r || r.ok !== true) return 'failed: ' + "
          "JSON.stringify(r || chrome.runtime.lastError); return performance.now() - t; })()";
      auto result = chromium.evaluate(page, script);
      if (!result || !result->is_number()) {
        std::printf("extension round trip failed: %s\n", result ? result->dump().c_str() : "no extension page");
        status = 1;
      } else if (i > 0) {  // the first one warms up
        relayed.push_back(result->get<double>());
      }
    }
    if (!relayed.empty()) print("extension -> host -> bridge -> extension", relayed);

    // The host alone, started as Chrome starts it.
    std::vector<double> direct;
    for (int i = 0; i < rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      ProcessResult run = run_and_capture({ARVENDO_HOST_EXE, EXTENSION_ORIGIN()}, {}, 30s,
                                          frame_bytes(Json{{"id", i}, {"op", "ping"}, {"session", bridge.session}}));
      std::istringstream output(run.output);
      auto reply = read_frame(output);
      if (run.exit_code != 0 || !reply || (*reply)["ok"] != true) {
        std::printf("host round trip failed: %s\n", run.errors.c_str());
        status = 1;
        break;
      }
      direct.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (!direct.empty()) print("host started here -> bridge -> here", direct);
    done = true;
    poller.join();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
