// "Lote no meu Chrome" from the window, end to end: the real supervisor and
// worker behind the button, collecting in Chromium with the extension (the
// rest of the program's cases do without the window toolkit).
#include <gtest/gtest.h>

#include <QPushButton>

#include <algorithm>

#include "batch/supervisor.h"
#include "chrome_case.h"
#include "ui/main_window.h"

using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// The same batch from the window: "Lote no meu Chrome" clicked on a window
// whose tenant has a stored login, the real supervisor and worker behind it,
// and the status line following the batch to its end.
TEST_F(ChromeExtension, WindowBatchInMyChromeArchivesEveryPendingJob) {
  start_chromium();
  {
    LocalRuntime login("ARVENDO3");
    sim->auto_approve(Json{{"tenant", "ARVENDO3"}});
    ASSERT_TRUE(login.login(false));
    sim->auto_approve(nullptr);
  }
  std::string first = seed_for("ARVENDO3", {{"references", {"2024-07"}}}, "segunda-via", "2024-07");
  std::string second = seed_for("ARVENDO3", {{"references", {"2024-08", "2024-07"}}}, "historico", "2024-08");

  // Installed first: the window's start-up asks the simulator for its release.
  const batch::WorkerContext context = worker_context();
  ui::MainWindowOptions options;
  int batches = 0;
  options.supervise = [&](LocalRuntime& runtime, EventQueue& events) {
    ++batches;
    return batch::supervise_batch(runtime, events, context, 300, 300);
  };
  ui::MainWindow window(std::nullopt, options);
  std::vector<std::string> boxes, shown;
  window.information = [&](const QString& title, const QString& text) {
    boxes.push_back(title.toStdString() + ": " + text.toStdString());
  };
  window.error = window.information;
  // The window's own loop, event by event, keeping each new status text.
  auto follow = [&](std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (window.model.busy) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "status: " << window.status_text();
      auto event = window.events->get_for(100ms);
      if (!event) continue;
      window.handle(*event);
      if ((event->kind == "status" || event->kind == "chrome_status") &&
          (shown.empty() || shown.back() != window.status_text()))
        shown.push_back(window.status_text());
    }
    while (auto event = window.events->try_get()) window.handle(*event);
  };
  window.start();
  follow(60s);
  ASSERT_EQ(window.tenant_text(), "ARVENDO3") << window.status_text() << ::testing::PrintToString(boxes);
  std::vector<std::string> rows = window.row_ids();
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> jobs = {first, second};
  std::sort(jobs.begin(), jobs.end());
  ASSERT_EQ(rows, jobs);
  shown.clear();

  window.button("Lote no meu Chrome")->click();  // no selection needed
  ASSERT_TRUE(window.model.busy) << "boxes: " << ::testing::PrintToString(boxes);
  follow(300s);

  EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(of_job(sim->completions(), first).size(), 1u);
  EXPECT_EQ(of_job(sim->completions(), second).size(), 1u);
  expect_signed_out("ARVENDO3", {first, second});
  EXPECT_EQ(chrome_starts().size(), 1u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), batch::CHECKING_TEXT);
  EXPECT_EQ(window.status_text(), "Lote finalizado: 2 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
  EXPECT_GE(shown.size(), 3u) << "the line follows the batch, not only its end";
  EXPECT_EQ(read_json_file(data_root() / "ARVENDO3" / "batch-status.json").value_or(Json())["state"], "complete");
}

}  // namespace
