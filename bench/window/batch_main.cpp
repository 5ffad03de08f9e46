// window_batch_bench [jobs] [runs]: the main window's responsiveness during a
// supervised batch. Against the matrix simulator, a signed-in window runs
// "Lote no meu Chrome" over `jobs` pending jobs (default 40) with real worker
// processes of the Arvendo executable, whose test collector stands in for
// Chrome. Every firing of the window's poll timer is timed while the batch
// runs; the figures are the gaps between two polls of the event queue (the
// timer asks for 200 ms) and the events each poll drained.
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/supervisor.h"
#include "chrome/setup.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "ui/application.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records the instant of every firing of the timer it watches.
class Firings : public QObject {
 public:
  // Instants of the watched timer's firings, in order; the differences between neighbours are the
  // gaps between polls, and main clears it before each batch.
  std::vector<Clock::time_point> at;
  // Set only while a batch runs, so the polls during sign-in, start-up and the queue refresh are
  // not counted.
  bool recording = false;
  // Returns false so the timer event still reaches its timer: the filter only observes.
  bool eventFilter(QObject*, QEvent* event) override {
    if (recording && event->type() == QEvent::Timer) at.push_back(Clock::now());
    return false;
  }
};

// Nearest rank on a sorted copy: index floor(p × n), clamped to the last element; with 20 gaps, p
// 0.95 gives index 19, the largest, and p 0.5 gives index 10; no values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Pumps the event loop, waiting up to 50 ms per pass, until the model is no longer busy; past the
// limit it throws with the window's status text.
void wait_idle(ui::MainWindow& window, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (window.model.busy) {
    if (Clock::now() > deadline) throw std::runtime_error("the window's task did not end: " + window.status_text());
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 1, or text atoi reads as 0, becomes 1.
  const int jobs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 40;
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
  // A fresh folder per process; the variables below point the program's data and key folder into
  // it.
  fs::path home = fs::temp_directory_path() / ("arvendo-window-batch-bench-" + new_request_id());
  fs::create_directories(home);
  setenv("LOCALAPPDATA", home.c_str(), 1);
  setenv("ARVENDO_SECRET_KEY_DIR", (home / "key").c_str(), 1);
  setenv("ARVENDO_CHROME", "/bin/true", 1);
  int status = 0;
  try {
    test::MatrixSimOptions sim_options;
    sim_options.login_interval = 1;
    test::MatrixSim sim(sim_options);
    sim.use_as_matrix();
    sim.set_release_manifest(Json{{"product", "arvendo-windows"}, {"platform", "windows-x64"}, {"version", "0.2.20"},
                                  {"minimum_version", "0.2.20"}, {"sequence", 1},
                                  {"expires_at", format_iso8601(utc_now() + 24h)},
                                  {"download_path", "/oauth/local-agent/releases/Arvendo-0.2.20.zip"},
                                  {"sha256", std::string(64, 'a')}, {"size", 1000}});
    {
      // Signs in before the window exists; automatic approval is on only around this one login and
      // is turned off again with nullptr.
      LocalRuntime login("VORELIA");
      sim.auto_approve(Json{{"tenant", "VORELIA"}});
      login.login(false);
      sim.auto_approve(nullptr);
    }
    fs::create_directories(home / "Arvendo" / "chrome-bridge");
    write_text_file(home / "Arvendo" / "chrome-bridge" / NATIVE_HOST_MANIFEST_FILE, "{}");

    QApplication application(argc, argv);
    ui::apply_theme(application);
    ui::MainWindowOptions options;
    // Each batch worker is this program's Arvendo executable started with the worker argument and
    // the test collector chosen through its environment.
    options.supervise = [](LocalRuntime& runtime, EventQueue& events) {
      batch::WorkerContext context;
      context.command = {ARVENDO_EXE, batch::BATCH_WORKER_ARG};
      context.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", "pdf"}};
      return batch::supervise_batch(runtime, events, context);
    };
    ui::MainWindow window(std::nullopt, options);
    window.show();
    window.start();
    Firings polls;
    // The poll timer is picked by shape: single-shot, 200 ms, parented directly to the window; if
    // none matches, no firing is recorded and every figure is 0.
    for (QTimer* timer : window.findChildren<QTimer*>())
      if (timer->isSingleShot() && timer->interval() == 200 && timer->parent() == &window)
        timer->installEventFilter(&polls);
    // Lets the window's start-up task end before any run begins.
    wait_idle(window, 60s);

    std::printf("window_batch_bench: %d run(s) of %d jobs each, platform %s\n", runs, jobs,
                std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "(default)");
    std::vector<double> all_gaps;
    for (int run = 1; run <= runs; ++run) {
      // UCs stay distinct across runs as run × 1000 + i: run 2, job 5 gives 10002005, as long as
      // jobs stays below 1000.
      for (int i = 0; i < jobs; ++i)
        sim.seed_job(Json{{"tenant", "VORELIA"},
                          {"uc", std::to_string(10000000 + run * 1000 + i)},
                          {"holder", {{"name", "Titular " + std::to_string(i)}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                          {"competence", "2024-05"}});
      // Refreshes the queue so the seeded jobs are in it before the batch starts.
      window.button("Atualizar fila")->click();
      wait_idle(window, 60s);

      polls.at.clear();
      polls.recording = true;
      auto started = Clock::now();
      window.button("Lote no meu Chrome")->click();
      // The click must leave the model busy at once; otherwise the batch was refused.
      if (!window.model.busy) throw std::runtime_error("the batch did not start: " + window.status_text());
      wait_idle(window, 600s);
      polls.recording = false;
      double seconds = std::chrono::duration<double>(Clock::now() - started).count();

      std::vector<double> gaps;
      // n firings give n − 1 gaps, so a run with one firing adds none and prints 0.
      for (size_t i = 1; i < polls.at.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(polls.at[i] - polls.at[i - 1]).count());
      all_gaps.insert(all_gaps.end(), gaps.begin(), gaps.end());
      std::printf("run %d: batch %.1f s, %zu polls; gap between polls median %.1f ms, p95 %.1f ms, longest %.1f ms\n",
                  run, seconds, polls.at.size(), percentile(gaps, 0.5), percentile(gaps, 0.95),
                  gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
      std::printf("       %s\n", window.status_text().c_str());
    }
    std::printf("all runs: gap between polls median %.1f ms, p95 %.1f ms, p99 %.1f ms, longest %.1f ms\n",
                percentile(all_gaps, 0.5), percentile(all_gaps, 0.95), percentile(all_gaps, 0.99),
                all_gaps.empty() ? 0.0 : *std::max_element(all_gaps.begin(), all_gaps.end()));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "window_batch_bench: %s\n", failure.what());
    status = 1;
  }
  // Runs after the try block has destroyed the window, application and simulator, on success and
  // failure alike.
  fs::remove_all(home);
  return status;
}
