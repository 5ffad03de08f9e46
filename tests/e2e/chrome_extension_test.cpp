// Collection in the user's Chrome, end to end with nothing stood in: a job
// leased from arvendo-matrix-sim runs through LocalRuntime with the Chrome
// collector; the bridge opens the companion extension's launch page in a
// running Chromium (under Xvfb, with the extension loaded and the native host
// registered for its profile); the extension drives the portal imitation,
// Chrome downloads the bill, and the agent stages, uploads and completes it.
// Batches run the same way from the supervisor's worker processes, and from
// the window's "Lote no meu Chrome".
#include <gtest/gtest.h>

#include <QPushButton>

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
#include "chrome_rig.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/queue.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "platform/secret_store.h"
#include "runtime/session.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* DOCUMENT = "12345678909";

MatrixSim* sim = nullptr;
Xvfb* display = nullptr;
fs::path* scratch = nullptr;

std::string portal() { return sim->admin("GET", "/__admin/portal")["origin"].get<std::string>(); }

class ChromeExtension : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new fs::path(fs::temp_directory_path() / ("arvendo-chrome-e2e-" + new_request_id()));
    fs::create_directories(*scratch);
    display = new Xvfb();
    MatrixSimOptions options;
    options.login_interval = 1;
    options.extra_args = {"--portal-port", "0"};
    sim = new MatrixSim(options);
    sim->use_as_matrix();
    ::setenv("ARVENDO_PORTAL_ORIGIN", portal().c_str(), 1);
    ::setenv("DISPLAY", display->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim;
    delete display;
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    delete scratch;
  }

  void SetUp() override {
    sim->admin("DELETE", "/__admin/portal");
    static int counter = 0;
    dir_ = *scratch / ("case-" + std::to_string(++counter));
    fs::create_directories(dir_ / "home");
    // The agent, the browser and the host it starts share one data root and
    // one secret-store key, as they do under one Windows user.
    env_ = {{"HOME", utf8_from_path(dir_ / "home")},
            {"LOCALAPPDATA", utf8_from_path(dir_ / "local")},
            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(dir_ / "keys")}};
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    char uc[16];
    std::snprintf(uc, sizeof uc, "%08d", 41000000 + counter);
    uc_ = uc;
  }
  void TearDown() override {
    runtime_.reset();
    chromium_.reset();
  }

  fs::path data_root() const { return dir_ / "local" / "Arvendo"; }
  fs::path bridge_root() const { return data_root() / "chrome-bridge"; }

  // Chrome set up as the window's "Configurar Chrome" does it, for the
  // portal imitation: the package checked and installed into the bridge
  // root, native-host.json written and registered. Chromium with its own
  // profile reads host manifests from the profile folder only.
  void prepare() {
    stage_extension(ARVENDO_EXTENSION_DIR, dir_ / "package", portal());
    fs::path installed = prepare_chrome(data_root(), fs::path(ARVENDO_HOST_EXE), dir_ / "package");
    ASSERT_EQ(installed, bridge_root() / "extension");
    fs::create_directories(dir_ / "profile" / "NativeMessagingHosts");
    fs::copy_file(bridge_root() / "native-host.json",
                  dir_ / "profile" / "NativeMessagingHosts" / (std::string(HOST_NAME) + ".json"),
                  fs::copy_options::overwrite_existing);
  }

  // Chromium on a fresh profile with the installed extension loaded. With
  // `old_version`, what is installed (intact, with its inventory) and loaded
  // is that earlier release of the extension, and nothing is registered yet.
  void start_chromium(const std::string& old_version = "") {
    if (old_version.empty()) {
      prepare();
      extension_id_ = EXTENSION_ID();
    } else {
      extension_id_ = stage_extension(ARVENDO_EXTENSION_DIR, bridge_root() / "extension", portal(), old_version);
      Json inventory(folder_inventory(bridge_root() / "extension").value());
      write_text_file(bridge_root() / "extension" / ".installation.json", dump_json(inventory));
    }
    ASSERT_EQ(extension_id_, EXTENSION_ID()) << "the built-in ID follows the manifest key";
    Chromium::Options options;
    options.profile = dir_ / "profile";
    options.extension = bridge_root() / "extension";
    options.display = display->display();
    options.environment = env_;
    chromium_ = std::make_unique<Chromium>(options);
    chromium_->wait_for_extension(extension_id_, 30s);
    ::setenv("ARVENDO_CHROME", chromium_->write_launcher(dir_ / "chrome", dir_ / "chrome-starts.log").c_str(), 1);
  }

  // A session logged in at the simulator, with a job for this case's UC.
  std::string seed(const Json& unit, const std::string& mode, const std::string& competence,
                   const std::string& birth_date = "01/02/1980") {
    if (runtime_) return seed_job(unit, mode, competence, birth_date);
    RuntimeOptions options;
    options.heartbeat_period = 2s;
    options.heartbeat_join = 10s;
    runtime_ = std::make_unique<LocalRuntime>("VORELIA", [this](const std::string& s) { statuses_.push_back(s); },
                                              options);
    sim->auto_approve(Json{{"tenant", "VORELIA"}});
    EXPECT_TRUE(runtime_->login(false));
    sim->auto_approve(nullptr);
    return seed_job(unit, mode, competence, birth_date);
  }
  // Another job, for a UC of its own.
  std::string seed_job(const Json& unit, const std::string& mode, const std::string& competence,
                       const std::string& birth_date) {
    if (!uc_seeded_.empty()) uc_ = std::to_string(std::stoll(uc_) + 500);
    uc_seeded_ = uc_;
    std::string job = sim->seed_job(Json{{"uc", uc_},
                                         {"mode", mode},
                                         {"competence", competence},
                                         {"holder", {{"name", "Ana Souza"}, {"document", DOCUMENT}, {"birth_date", birth_date}}}});
    sim->admin("PUT", "/__admin/portal/units/" + uc_, unit);
    return job;
  }

  Json run(const std::string& job, bool launch = true, std::chrono::milliseconds relaunch = 3s,
           bool continue_queue = false) {
    ChromeCollectOptions options;
    options.overall = 180s;
    options.bridge.relaunch_delay = relaunch;
    return runtime_->run_one(job, {}, chrome_collector(event_sink(events_), launch, continue_queue, options));
  }

  std::vector<std::string> chrome_starts() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(dir_ / "chrome-starts.log").value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The ticket of the first launch page the agent opened.
  std::string started_ticket() const {
    auto starts = chrome_starts();
    return starts.empty() ? "" : starts[0].substr(starts[0].find('#') + 1);
  }
  std::string launch_url(const std::string& fragment = "") const {
    return "chrome-extension://" + extension_id_ + "/launch.html" + (fragment.empty() ? "" : "#" + fragment);
  }
  // The launch page's state and text ("state: text").
  std::string launch_page(const std::string& fragment) {
    auto value = chromium_->evaluate(launch_url(fragment), "document.body.dataset.state + ': ' + "
                                                           "document.getElementById('status').textContent");
    return value && value->is_string() ? value->get<std::string>() : "(no launch page)";
  }
  Json portal_events(const std::string& kind) const {
    Json out = Json::array();
    const Json events = sim->admin("GET", "/__admin/portal")["events"];
    for (const auto& e : events)
      if (e["kind"] == kind && e["uc"] == uc_) out.push_back(e);
    return out;
  }
  // The simulator's records (uploads, observations, completions) of one job.
  static Json of_job(const Json& records, const std::string& job) {
    Json out = Json::array();
    for (const auto& r : records)
      if (r.value("job_id", "") == job) out.push_back(r);
    return out;
  }
  std::vector<std::string> chrome_events() {
    std::vector<std::string> texts;
    while (auto e = events_.try_get()) texts.push_back(std::any_cast<std::string>(e->value));
    return texts;
  }

  // A job for a tenant of its own, for a UC of its own.
  std::string seed_for(const std::string& tenant, const Json& unit, const std::string& mode,
                       const std::string& competence) {
    uc_ = std::to_string(std::stoll(uc_) + 700);
    std::string job = sim->seed_job(Json{{"tenant", tenant},
                                         {"uc", uc_},
                                         {"mode", mode},
                                         {"competence", competence},
                                         {"holder", {{"name", "Ana Souza"}, {"document", DOCUMENT}, {"birth_date", "01/02/1980"}}}});
    sim->admin("PUT", "/__admin/portal/units/" + uc_, unit);
    return job;
  }

  // Batch workers of the installed program (only it may prepare Chrome
  // without being told the host), the simulator offering that same version.
  batch::WorkerContext worker_context() {
    const fs::path program = data_root() / "versions" / build::VERSION / "Arvendo";
    if (!fs::exists(program / "Arvendo")) {
      fs::create_directories(program / "ChromeHost");
      fs::copy_file(ARVENDO_EXE, program / "Arvendo");
      fs::copy_file(ARVENDO_HOST_EXE, program / "ChromeHost" / "ArvendoChromeHost");
      fs::copy(dir_ / "package", program / "chrome_extension", fs::copy_options::recursive);
      sim->announce_release(build::VERSION, build::VERSION, 1);
    }
    batch::WorkerContext context;
    context.command = {utf8_from_path(program / "Arvendo"), batch::BATCH_WORKER_ARG};
    return context;
  }

  // Jobs of `tenant` whose portal session was not seen to close: the
  // extension starts over in a fresh launch page after each.
  size_t portal_resets(const std::string& tenant, const std::string& job) const {
    size_t resets = 0;
    for (const auto& entry : fs::directory_iterator(data_root() / tenant / "spool")) {
      Json journal = read_json_file(entry.path() / "result.private.json").value_or(Json());
      Json receipt = read_json_file(entry.path() / "matrix-receipt.private.json").value_or(Json());
      if (journal["lease"]["job_id"] == job && receipt.contains("portal_cleanup_warning")) ++resets;
    }
    return resets;
  }

  fs::path dir_;
  std::string uc_;
  std::map<std::string, std::string> env_;
  std::string extension_id_;
  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<LocalRuntime> runtime_;
  std::string uc_seeded_;
  EventQueue events_;
  std::vector<std::string> statuses_;
};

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
  EXPECT_EQ(chrome_starts().size(), 1u + portal_resets("QSD", first));
  std::vector<std::string> chrome_texts, statuses;
  while (auto event = window.try_get()) {
    if (event->kind == "chrome_status") chrome_texts.push_back(std::any_cast<std::string>(event->value));
    if (event->kind == "status") statuses.push_back(std::any_cast<std::string>(event->value));
  }
  EXPECT_FALSE(chrome_texts.empty());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Lote finalizado: 2 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
}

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
    while (window.busy) {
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
  ASSERT_TRUE(window.busy) << "boxes: " << ::testing::PrintToString(boxes);
  follow(300s);

  EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(of_job(sim->completions(), first).size(), 1u);
  EXPECT_EQ(of_job(sim->completions(), second).size(), 1u);
  EXPECT_EQ(chrome_starts().size(), 1u + portal_resets("ARVENDO3", first));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), batch::CHECKING_TEXT);
  EXPECT_EQ(window.status_text(), "Lote finalizado: 2 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
  EXPECT_GE(shown.size(), 3u) << "the line follows the batch, not only its end";
  EXPECT_EQ(read_json_file(data_root() / "ARVENDO3" / "batch-status.json").value_or(Json())["state"], "complete");
}

}  // namespace
