// One isolated-profile collection against the portal named by
// ARVENDO_PORTAL_ORIGIN, for the collector benchmark. Prints the downloaded
// files, or the outcome and message, and exits 0 only on a download.
//   collector-bench-driver UC DOCUMENT MODE COMPETENCE WORK_FOLDER PROFILE [SCALE]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "collectors/browser_collector.h"
#include "common/text.h"
#include "common/time.h"

using namespace arvendo;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: collector-bench-driver UC DOCUMENT MODE COMPETENCE WORK_FOLDER PROFILE [SCALE]\n";
    return 2;
  }
  CollectorTiming timing;
  if (argc > 7) timing.pauses = timing.deadlines = std::atof(argv[7]);
  Lease lease("bench-lease", "bench-job", "VORELIA", argv[1], argv[3], utc_now() + std::chrono::minutes(30), 1,
              Holder{"Bench", argv[2], ""}, argv[4], 1);
  BrowserCollector collector(
      lease, argv[5], argv[6], [] {}, [](const Json&, const Json&) { return Json::object(); },
      [](const std::string& text) { std::cerr << "status: " << text << "\n"; }, timing);
  try {
    for (const auto& path : collector.run()) std::cout << utf8_from_path(path) << "\n";
    return 0;
  } catch (const PortalResult& result) {
    std::cout << result.outcome << ": " << result.what() << "\n";
  } catch (const std::exception& failure) {
    std::cout << "failure: " << failure.what() << "\n";
  }
  return 1;
}
