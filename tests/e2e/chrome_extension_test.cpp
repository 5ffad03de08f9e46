// Collection in the user's Chrome, end to end with nothing stood in: a job
// leased from arvendo-matrix-sim runs through LocalRuntime with the Chrome
// collector; the bridge opens the companion extension's launch page in a
// running Chromium (under Xvfb, with the extension loaded and the native host
// registered for its profile); the extension drives the portal imitation,
// Chrome downloads the bill, and the agent stages, uploads and completes it.
// Batches run the same way from the supervisor's worker processes (and from
// the window's "Lote no meu Chrome": chrome_window_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "arvendo/build_config.h"
#include "batch/supervisor.h"
#include "batch/worker.h"
#include "chrome/bridge.h"
#include "chrome/collect.h"
#include "chrome/native_protocol.h"
#include "chrome/setup.h"
#include "chrome_case.h"
#include "chrome_rig.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/queue.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "platform/secret_store.h"
#include "runtime/session.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

TEST_F(ChromeExtension, SecondCopyIsCollectedInChromeAndArchived) {
  start_chromium();
  std::string job = seed({{"references", {"2024-05", "2024-04"}}, {"ask_birth_date", "date"}}, "segunda-via", "2024-05");
  Json result = run(job);
  EXPECT_EQ(result["accepted"], true) << result.dump();
  EXPECT_EQ(result["outcome"], "downloaded");
  EXPECT_EQ(result["detail"], "PDF recebido pelo Chrome local; aguardando validacao da matriz.");

  // The bill the portal served is the one the matrix archived.
  Json uploads = of_job(sim->uploads(), job);
  ASSERT_EQ(uploads.size(), 1u);
  fs::path downloaded = dir_ / "home" / "Downloads" / ("fatura-" + uc_ + "-2024-05.pdf");
  ASSERT_TRUE(fs::exists(downloaded));
  EXPECT_EQ(uploads[0]["sha256"], sha256_file(downloaded));
  ASSERT_EQ(of_job(sim->completions(), job).size(), 1u);

  // The portal's list reached the matrix before the PDF.
  Json observations = of_job(sim->observations(), job);
  ASSERT_EQ(observations.size(), 1u) << observations.dump();
  EXPECT_EQ(observations[0].dump().find("2024-04") != std::string::npos, true);

  // What the portal saw: the birth date as a date field takes it.
  Json logins = portal_events("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["nascimento"], "1980-02-01");
  EXPECT_EQ(portal_events("download").size(), 1u);

  EXPECT_EQ(chrome_starts().size(), 1u);
  std::vector<std::string> texts = chrome_events();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Chrome conectado. Executando a tarefa autorizada.");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Chrome: conclusao do download."), texts.end());
  EXPECT_FALSE(fs::exists(dir_ / "local" / "Arvendo" / "chrome-bridge" / "session.dpapi"));
}

TEST_F(ChromeExtension, HistoryJobDownloadsItsBillTheSameWay) {
  start_chromium();
  std::string job = seed({{"references", {"2023-11", "2023-10", "2023-09"}}}, "historico", "2023-10");
  Json result = run(job);
  EXPECT_EQ(result["outcome"], "downloaded") << result.dump();
  Json downloads = portal_events("download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["referencia"], "2023-10");
  ASSERT_EQ(of_job(sim->uploads(), job).size(), 1u);
  EXPECT_TRUE(of_job(sim->observations(), job).empty()) << "the history sends no second-copy observation";
  Json lists = portal_events("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["request"]["ano"], "2023");
}

TEST_F(ChromeExtension, ABlockPageReachesTheJobAsSecurityChallenge) {
  start_chromium();
  std::string job = seed({{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  sim->admin("PUT", "/__admin/portal/config", {{"behaviours", {"block"}}});
  Json result = run(job);
  EXPECT_EQ(result["outcome"], "security_challenge") << result.dump();
  EXPECT_EQ(result["detail"], "O portal exibiu bloqueio/desafio no Chrome. Coleta encerrada sem nova tentativa.");
  EXPECT_TRUE(of_job(sim->uploads(), job).empty());
  EXPECT_TRUE(portal_events("login").empty()) << "nothing was typed into a block page";
  EXPECT_EQ(launch_page(started_ticket()), "blocked: O portal exibiu bloqueio ou desafio. Coleta encerrada.");
}

TEST_F(ChromeExtension, ADownloadFromAnotherOriginIsRefused) {
  start_chromium();
  std::string job = seed({{"references", {"2024-05"}}, {"behaviours", {"download_elsewhere"}}}, "segunda-via", "2024-05");
  Json result = run(job);
  EXPECT_EQ(result["outcome"], "technical_failure") << result.dump();
  EXPECT_EQ(result["detail"], "O Chrome nao concluiu a etapa: conclusao do download.");
  EXPECT_TRUE(of_job(sim->uploads(), job).empty());
  // Chrome did download it, from http://localhost: the agent took nothing.
  EXPECT_TRUE(fs::exists(dir_ / "home" / "Downloads" / ("fatura-" + uc_ + "-2024-05.pdf")));
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "local" / "Arvendo" / "VORELIA" / "spool"))
    EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
}

TEST_F(ChromeExtension, AnExtensionOfAnotherVersionReloadsAndIsRelaunchedUntilItAnswers) {
  // Chrome runs the extension of the previous release; the program of this
  // release then prepares Chrome, which replaces the installed files, so the
  // reload the agent asks for brings the new extension in.
  start_chromium("0.2.19");
  prepare();
  std::string job = seed({{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  // The product's own pace: the page is reopened 3 s after the mismatch, and
  // again until the reloaded extension asks.
  Json result = run(job);
  EXPECT_EQ(result["outcome"], "downloaded") << result.dump();
  std::vector<std::string> starts = chrome_starts();
  ASSERT_GE(starts.size(), 2u);
  for (const auto& start : starts) EXPECT_EQ(start, starts[0]) << "the same launch page and ticket";
}

TEST_F(ChromeExtension, AStaleDescriptorAnswersWaitingUntilASessionOpens) {
  start_chromium();
  std::string job = seed({{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  // What a session that died leaves behind: a descriptor naming a pipe that is gone.
  save_secret(dir_ / "local" / "Arvendo" / "chrome-bridge" / "session.dpapi",
              encode(session_descriptor(std::string(PIPE_PREFIX) + random_hex(16), random_bytes(32))));
  chromium_->open_tab(launch_url());
  EXPECT_EQ(chromium_->wait_for_value(launch_url(), "document.body.dataset.state", "waiting", 30s), "waiting");
  EXPECT_EQ(launch_page(""), "waiting: Nenhuma tarefa do aplicativo no momento. Aguardando...");

  // The extension keeps asking; a session opened without a launch page is found.
  Json result = run(job, /*launch=*/false);
  EXPECT_EQ(result["outcome"], "downloaded") << result.dump();
  EXPECT_TRUE(chrome_starts().empty());
}

TEST_F(ChromeExtension, ALaunchTicketThatDoesNotMatchIsRefused) {
  start_chromium();
  ChromeBridge bridge(Lease("lease-x", "job-x", "VORELIA", uc_, "segunda-via", utc_now() + 10min, 1,
                            Holder{"Ana Souza", DOCUMENT, "01/02/1980"}, "2024-05", 1),
                      [](UiEvent) {});
  bridge.open();
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      bridge.poll({});
      bridge.wait_for_request(20ms);
    }
  });
  std::string wrong = random_hex(24);
  chromium_->open_tab(launch_url(wrong));
  chromium_->wait_for_value(launch_url(wrong), "document.body.dataset.state", "refused", 30s);
  EXPECT_EQ(launch_page(wrong), "refused: Evento recusado; confira a tarefa e o PDF no aplicativo.");
  done = true;
  poller.join();
  EXPECT_FALSE(bridge.connected);
  EXPECT_FALSE(bridge.launch_used);
  EXPECT_TRUE(portal_events("login").empty());
}

TEST_F(ChromeExtension, JobsInARowAreFoundWithoutAnotherLaunchPage) {
  start_chromium();
  std::string first = seed({{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  // The first job tells the extension that more follow; it keeps asking.
  Json one = run(first, true, 3s, /*continue_queue=*/true);
  EXPECT_EQ(one["outcome"], "downloaded") << one.dump();
  std::string second = seed({{"references", {"2024-06", "2024-05"}}}, "historico", "2024-06");
  Json two = run(second, /*launch=*/false);
  EXPECT_EQ(two["outcome"], "downloaded") << two.dump();
  EXPECT_EQ(chrome_starts().size(), 1u) << "one launch page for the run";
  Json downloads = portal_events("download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["referencia"], "2024-06");
}

TEST_F(ChromeExtension, SetupPageConfirmsTheExtensionWithAReceipt) {
  start_chromium();
  std::string nonce = random_hex(32);
  std::string page = "chrome-extension://" + extension_id_ + "/setup.html#" + nonce;
  chromium_->open_tab(page);
  EXPECT_EQ(chromium_->wait_for_value(page, "document.body.dataset.state", "done", 30s), "done");
  EXPECT_EQ(chromium_->evaluate(page, "document.getElementById('status').textContent"),
            Json("Extensao confirmada. Volte ao aplicativo Arvendo."));
  EXPECT_EQ(read_file(bridge_root() / "setup-receipt.json"),
            encode(Json{{"ok", true}, {"nonce", nonce}, {"version", build::VERSION}}));
}

// A batch as "Lote no meu Chrome" runs it: the supervisor starts the
// installed executable as its worker process, which prepares the integration
// and collects every pending job in the running browser through one launch
// page, its Chrome texts reaching the window's queue.
TEST_F(ChromeExtension, BatchRunsEveryPendingJobInTheUsersChromeFromAWorkerProcess) {
  start_chromium();
  // A tenant of its own: the simulator's queue outlives the cases, and a
  // batch takes every pending job of its tenant.
  RuntimeOptions options;
  options.heartbeat_period = 2s;
  options.heartbeat_join = 10s;
  runtime_ = std::make_unique<LocalRuntime>("QSD", nullptr, options);
  sim->auto_approve(Json{{"tenant", "QSD"}});
  ASSERT_TRUE(runtime_->login(false));
  sim->auto_approve(nullptr);
  std::string first = seed_for("QSD", {{"references", {"2024-05"}}}, "segunda-via", "2024-05");
  std::string second = seed_for("QSD", {{"references", {"2024-06", "2024-05"}}}, "historico", "2024-06");

  EventQueue window;
  Json record = batch::supervise_batch(*runtime_, window, worker_context(), 300, 300);

  EXPECT_EQ(record["state"], "complete") << record.dump();
  EXPECT_EQ(record["downloaded"], 2) << record.dump();
  EXPECT_EQ(record["restarts"], 0);
  EXPECT_EQ(of_job(sim->completions(), first).size(), 1u);
  EXPECT_EQ(of_job(sim->completions(), second).size(), 1u);
  // Each job signed out of the portal, so the second was found by the
  // extension's polling in the same tab: one launch page for the batch.
  expect_signed_out("QSD", {first, second});
  EXPECT_EQ(chrome_starts().size(), 1u);
  std::vector<std::string> chrome_texts, statuses;
  while (auto event = window.try_get()) {
    if (event->kind == "chrome_status") chrome_texts.push_back(std::any_cast<std::string>(event->value));
    if (event->kind == "status") statuses.push_back(std::any_cast<std::string>(event->value));
  }
  EXPECT_FALSE(chrome_texts.empty());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Lote finalizado: 2 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
}

}  // namespace
