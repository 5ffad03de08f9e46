// window_bench [runs] [idle-seconds]: starts a fresh process of itself `runs`
// times (default 3); each child builds the main window, reports the
// monotonic instant of the window's first paint, fills the queue table with
// 200 rows, idles `idle-seconds` (default 10) with the poll running, and
// reports its resident memory. The parent prints each run and the median.
//
// "Process start" is the parent's clock reading just before it starts the
// child, so the figure includes loading the executable and the toolkit.
// The child's start-up task is a no-op, so no matrix is asked: the figure is
// the window's own cost.
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/process.h"
#include "ui/application.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;
using namespace arvendo;
using Clock = std::chrono::steady_clock;

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

// Records the first paint event the window receives.
class FirstPaint : public QObject {
 public:
  std::optional<long long> at;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !at) at = now_ns();
    return false;
  }
};

int child(int argc, char** argv, int idle_seconds) {
  fs::path home = fs::temp_directory_path() / ("arvendo-window-bench-" + new_request_id());
  setenv("LOCALAPPDATA", home.c_str(), 1);
  setenv("ARVENDO_SECRET_KEY_DIR", (home / "key").c_str(), 1);
  int status = 0;
  {
    QApplication application(argc, argv);
    ui::apply_theme(application);
    ui::MainWindowOptions options;
    options.startup = [] {};
    ui::MainWindow window(std::nullopt, options);
    FirstPaint first;
    window.installEventFilter(&first);
    window.show();
    window.start();
    Json rows = Json::array();
    for (int i = 0; i < 200; ++i)
      rows.push_back({{"job_id", "job-" + std::to_string(i)},
                      {"uc", std::to_string(10000000 + i * 37)},
                      {"holder", {{"name", "Titular numero " + std::to_string(i)}}},
                      {"mode", i % 2 ? "historico" : "segunda-via"},
                      {"competence", "2024-0" + std::to_string(1 + i % 9)}});
    window.put(ui::RowsEvent{rows});
    QTimer::singleShot(idle_seconds * 1000, &application, &QApplication::quit);
    application.exec();
    if (!first.at || window.row_ids().size() != 200) status = 1;
    std::printf("first_paint_ns %lld\nrss_kib %ld\nhwm_kib %ld\nrows %zu\n", first.at.value_or(0),
                status_kib("VmRSS:"), status_kib("VmHWM:"), window.row_ids().size());
  }
  fs::remove_all(home);
  return status;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") return child(argc, argv, argc >= 3 ? std::atoi(argv[2]) : 10);
  int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  int idle = argc >= 3 ? std::max(0, std::atoi(argv[2])) : 10;
  std::vector<double> paint_ms, rss_mib;
  std::printf("window_bench: %d run(s), %d s idle with 200 rows, platform %s\n", runs, idle,
              std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "(default)");
  for (int run = 1; run <= runs; ++run) {
    long long started = now_ns();
    auto result = run_and_capture({utf8_from_path(current_executable_path()), "--child", std::to_string(idle)}, {},
                                  std::chrono::seconds(idle + 120));
    if (result.timed_out || result.exit_code != 0) {
      std::fprintf(stderr, "window_bench: run %d failed (%d)\n%s", run, result.exit_code, result.errors.c_str());
      return 1;
    }
    std::istringstream lines(result.output);
    std::string key;
    long long value = 0;
    long long paint = 0, rss = 0, hwm = 0;
    while (lines >> key >> value) {
      if (key == "first_paint_ns") paint = value;
      if (key == "rss_kib") rss = value;
      if (key == "hwm_kib") hwm = value;
    }
    paint_ms.push_back((paint - started) / 1e6);
    rss_mib.push_back(rss / 1024.0);
    std::printf("run %d: start to first paint %.1f ms; resident after idle %.1f MiB (peak %.1f MiB)\n", run,
                paint_ms.back(), rss_mib.back(), hwm / 1024.0);
  }
  std::printf("median: start to first paint %.1f ms; resident after %d s idle with 200 rows %.1f MiB\n",
              median(paint_ms), idle, median(rss_mib));
  return 0;
}
