// The batch supervisor's cost per job next to one process per job, against
// the simulator over real HTTPS. Not a test: prints figures.
//   batch-bench [JOBS] [CHROMIUM]
// Three runs of JOBS jobs each:
//  - batch: one supervised worker (the agent's own executable) runs them all,
//    its collector the development stand-in that hands over a small PDF;
//  - process per job: the runtime's run of one job in a process of its own
//    (manual_job_driver with a staged PDF, so the same collection work as the
//    batch's);
//  - --run-once in a row: the command line as an operator runs it, collecting
//    in an isolated headless Chromium (CHROMIUM) from the portal imitation.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/supervisor.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/matrix_sim.h"

namespace fs = std::filesystem;
using namespace arvendo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Json holder() { return Json{{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}; }

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::stoi(argv[1]) : 10;
  const std::string chromium = argc > 2 ? argv[2] : "/usr/lib/chromium/chromium";
  ignore_broken_pipes();
  const fs::path home = fs::temp_directory_path() / ("arvendo-batch-bench-" + random_hex(6));
  fs::create_directories(home);
  set_environment("LOCALAPPDATA", utf8_from_path(home));
  set_environment("HOME", utf8_from_path(home));
  set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(home / "key"));
  test::MatrixSimOptions options;
  options.login_interval = 1;
  options.extra_args = {"--portal-port", "0"};
  test::MatrixSim sim(options);
  sim.use_as_matrix();
  sim.announce_release();
  LocalRuntime runtime("VORELIA");
  sim.auto_approve(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
  if (!runtime.login(false)) {
    std::fprintf(stderr, "batch-bench: the login failed\n");
    return 1;
  }
  sim.auto_approve(nullptr);
  int uc = 30000000;
  auto seed = [&] {
    ++uc;
    return sim.seed_job(Json{{"tenant", "VORELIA"}, {"uc", std::to_string(uc)}, {"mode", "segunda-via"},
                             {"competence", "2024-05"}, {"holder", holder()}});
  };
  auto archived = [&] { return sim.completions().size(); };

  // The batch.
  for (int i = 0; i < jobs; ++i) seed();
  batch::WorkerContext worker;
  worker.command = {ARVENDO_EXE, batch::BATCH_WORKER_ARG};
  worker.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", "pdf"}};
  EventQueue events;
  auto start = Clock::now();
  Json record = batch::supervise_batch(runtime, events, worker, 600, 600);
  const double batch_seconds = seconds_since(start);
  if (record.value("downloaded", 0) != jobs) {
    std::fprintf(stderr, "batch-bench: the batch ended as %s\n", record.dump().c_str());
    return 1;
  }

  // One process per job, the same collection work.
  const fs::path pdf = home / "bill.pdf";
  write_text_file(pdf, "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  std::vector<std::string> single;
  for (int i = 0; i < jobs; ++i) single.push_back(seed());
  size_t before = archived();
  start = Clock::now();
  for (const auto& job : single) {
    auto run = run_and_capture({MANUAL_JOB_DRIVER, "VORELIA", job, utf8_from_path(pdf)}, {},
                               std::chrono::seconds(120));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "batch-bench: manual_job_driver failed: %s\n", run.errors.c_str());
      return 1;
    }
  }
  const double process_seconds = seconds_since(start);
  if (archived() != before + single.size()) return 1;

  // --run-once in a row, collecting in an isolated Chromium.
  const std::string portal = sim.admin("GET", "/__admin/portal")["origin"].get<std::string>();
  std::vector<std::string> isolated;
  for (int i = 0; i < jobs; ++i) {
    isolated.push_back(seed());
    sim.admin("PUT", "/__admin/portal/units/" + std::to_string(uc), Json{{"references", {"2024-05"}}});
  }
  before = archived();
  start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    const fs::path report = home / ("run-" + std::to_string(i));
    auto run = run_and_capture({ARVENDO_EXE, "--run-once", "--tenant", "VORELIA", "--report-dir", utf8_from_path(report)},
                               {{"ARVENDO_PORTAL_ORIGIN", portal}, {"ARVENDO_HEADLESS", "1"}, {"ARVENDO_CHROME", chromium}},
                               std::chrono::seconds(300));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "batch-bench: --run-once failed: %s\n", run.errors.c_str());
      return 1;
    }
  }
  const double run_once_seconds = seconds_since(start);
  if (archived() != before + isolated.size()) return 1;
  fs::remove_all(home);

  const double per_batch = batch_seconds / jobs;
  const double per_process = process_seconds / jobs;
  const double per_run_once = run_once_seconds / jobs;
  std::printf("jobs per run: %d\n", jobs);
  std::printf("batch (one supervised worker):        %.3f s per job (%.2f s in all, %d restarts)\n", per_batch,
              batch_seconds, record.value("restarts", 0));
  std::printf("process per job (same collection):    %.3f s per job\n", per_process);
  std::printf("--run-once in a row (isolated Chromium): %.3f s per job\n", per_run_once);
  std::printf("ratio batch / process per job:        %.2f\n", per_batch / per_process);
  std::printf("ratio batch / --run-once:             %.4f\n", per_batch / per_run_once);
  return 0;
}
