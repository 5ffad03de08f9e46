// Isolated-profile collections against the portal named by
// ARVENDO_PORTAL_ORIGIN, for the collector benchmark. Prints the downloaded
// files, or the outcome and message, and exits 0 only when every job
// downloaded. With JOBS, that many jobs run one after another in one browser
// (as the window's list of isolated jobs does), each into WORK_FOLDER/job-N.
//   collector-bench-driver UC DOCUMENT MODE COMPETENCE WORK_FOLDER PROFILE [SCALE [JOBS]]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "collectors/browser_collector.h"
#include "common/text.h"
#include "common/time.h"

using namespace arvendo;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: collector-bench-driver UC DOCUMENT MODE COMPETENCE WORK_FOLDER PROFILE [SCALE [JOBS]]\n";
    return 2;
  }
  CollectorTiming timing;
  // The pauses scale; the deadlines stay the product's (they end failures
  // only, as playwright-core's fixed time-outs do), so any scale, 0 too, runs.
  if (argc > 7) timing.pauses = std::atof(argv[7]);
  const int jobs = argc > 8 ? std::max(1, std::atoi(argv[8])) : 0;
  std::optional<IsolatedBrowserScope> batch;
  if (jobs > 0) batch.emplace();
  for (int job = 1; job <= std::max(jobs, 1); ++job) {
    std::filesystem::path folder = argv[5];
    if (jobs > 0) folder /= "job-" + std::to_string(job);
    Lease lease("bench-lease-" + std::to_string(job), "bench-job-" + std::to_string(job), "VORELIA", argv[1], argv[3],
                utc_now() + std::chrono::minutes(30), 1, Holder{"Bench", argv[2], ""}, argv[4], 1);
    BrowserCollector collector(
        lease, folder, argv[6], [] {}, [](const Json&, const Json&) { return Json::object(); },
        [](const std::string& text) { std::cerr << "status: " << text << "\n"; }, timing);
    try {
      for (const auto& path : collector.run()) std::cout << utf8_from_path(path) << "\n";
      continue;
    } catch (const PortalResult& result) {
      std::cout << result.outcome << ": " << result.what() << "\n";
    } catch (const std::exception& failure) {
      std::cout << "failure: " << failure.what() << "\n";
    }
    return 1;
  }
  return 0;
}
