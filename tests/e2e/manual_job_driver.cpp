// Test driver: one job with a manual collector, as the window's assisted
// collection runs it, for the end-to-end test (the command line has no manual
// collector). Restores the login that Arvendo stored, leases JOB_ID, stages
// PDF as the user's selection, uploads it, completes the lease and verifies
// the receipt. Prints the job result as one JSON line; exits 0 when the
// matrix accepted it.
//
//   manual_job_driver TENANT JOB_ID PDF
#include <iostream>

#include "collectors/staging.h"
#include "common/json.h"
#include "common/text.h"
#include "runtime/session.h"

using namespace arvendo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: manual_job_driver TENANT JOB_ID PDF\n";
    return 2;
  }
  const std::filesystem::path pdf = path_from_utf8(argv[3]);
  try {
    LocalRuntime runtime(argv[1], [](const std::string& text) { std::cerr << "status: " << text << std::endl; });
    ManualCollector manual = [&](const Lease&, const std::filesystem::path& folder, const CheckCallback& check) {
      check();
      return Paths{stage_selected_pdf(pdf, folder)};
    };
    Json result = runtime.run_one(argv[2], manual);
    std::cout << dump_json(result) << std::endl;
    return result.value("accepted", false) == true ? 0 : 1;
  } catch (const std::exception& failure) {
    std::cerr << "manual_job_driver: " << failure.what() << std::endl;
    return 1;
  }
}
