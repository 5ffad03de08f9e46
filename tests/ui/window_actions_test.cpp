// The window's collection buttons, start-up, "Atualizar aplicativo", "Parar"
// and scheduled batches against the real matrix simulator over HTTPS. Batches
// run the real supervisor with workers of the real Arvendo executable, whose
// test collector stands in for the user's Chrome.
#include <QPointer>

#include <algorithm>
#include <thread>

#include "batch/supervisor.h"
#include "batch/worker.h"
#include "collectors/browser_collector.h"
#include "common/errors.h"
#include "common/event.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "matrix_sim.h"
#include "runtime/journal.h"
#include "scheduling/schedules.h"
#include "support/fake_powershell.h"
#include "support/windows_skips.h"
#include "ui/update_box.h"
#include "ui/window_actions.h"
#include "window_support.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* STOPPED_ONE =
    "Lote parado. Troca de contratante liberada. 1 pendencia(s) preservada(s) no contratante de origem, sem "
    "confirmacao de envio.";

// ---- rules without a matrix --------------------------------------------------

TEST(ChromeChaining, OnlyAFullySettledFailureOfOneJobLetsTheChainGoOn) {
  const Json settled = {{"outcome", "technical_failure"}, {"failure_reason", "uc_mismatch"}, {"accepted", true},
                        {"downloaded", false},            {"status", "error"},             {"portal_session_closed", true}};
  auto with = [&](const Json& patch) {
    Json result = settled;
    result.merge_patch(patch);
    return result;
  };
  struct Case {
    const char* what;
    Json result;
    bool expected;
  };
  const std::vector<Case> cases{
      {"downloaded", {{"outcome", "downloaded"}, {"accepted", true}, {"downloaded", true}}, true},
      {"not available", {{"outcome", "not_available"}}, true},
      {"downloaded with a local copy warning", {{"outcome", "downloaded"}, {"local_copy_warning", "falhou"}}, false},
      {"downloaded with a cleanup warning", {{"outcome", "downloaded"}, {"portal_cleanup_warning", "sessao"}}, false},
      {"an empty warning does not count", {{"outcome", "downloaded"}, {"local_copy_warning", ""}}, true},
      {"uc mismatch, settled", settled, true},
      {"pdf rejected, settled", with({{"failure_reason", nullptr}, {"pdf_rejected", true}}), true},
      {"portal session still open", with({{"portal_session_closed", false}}), false},
      {"with a local copy warning", with({{"local_copy_warning", "falhou"}}), false},
      {"accepted as 1, not true", with({{"accepted", 1}}), false},
      {"downloaded missing", with({{"downloaded", nullptr}}), false},
      {"another reason", with({{"failure_reason", "timeout"}}), false},
      {"status ok", with({{"status", "ok"}}), false},
      {"cancelled", {{"outcome", "cancelled"}}, false},
      {"no outcome", {{"status", "no_eligible_job"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::chrome_batch_can_continue(c.result), c.expected) << c.what;
}

TEST(JobTexts, FirstPresentTextWins) {
  struct Case {
    Json result;
    const char* chrome;
    const char* isolated;
  };
  const std::vector<Case> cases{
      {{{"portal_cleanup_warning", "limpeza"}, {"local_copy_warning", "copia"}, {"accepted", true}, {"downloaded", true}},
       "limpeza", "copia"},
      {{{"local_copy_warning", "copia"}, {"accepted", true}, {"downloaded", true}}, "copia", "copia"},
      {{{"accepted", true}, {"downloaded", true}, {"detail", "d"}}, "PDF do Chrome arquivado e confirmado pela matriz.",
       "PDF arquivado na matriz."},
      {{{"accepted", false}, {"downloaded", true}, {"detail", "d"}}, "d", "PDF arquivado na matriz."},
      {{{"status", "no_eligible_job"}}, "Nenhum arquivamento confirmado.", "Nenhuma tarefa elegivel."},
      {{{"detail", ""}}, "Nenhum arquivamento confirmado.", "Resultado registrado na matriz."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::chrome_job_text(c.result), c.chrome) << c.result.dump();
    EXPECT_EQ(ui::isolated_job_text(c.result), c.isolated) << c.result.dump();
  }
}

// ---- against the simulator ---------------------------------------------------

class WindowActions : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    start_sim(sim_options());
    set_release("0.2.20", "0.2.20", 7);
  }
  virtual MatrixSimOptions sim_options() const { return {}; }

  void set_release(const std::string& version, const std::string& minimum, int sequence,
                   const std::string& name = "Arvendo.zip", const std::string& package = std::string(1000, 'x')) {
    sim_->set_release_manifest(Json{{"product", "arvendo-windows"},
                                    {"platform", "windows-x64"},
                                    {"version", version},
                                    {"minimum_version", minimum},
                                    {"sequence", sequence},
                                    {"expires_at", format_iso8601(utc_now() + 24h)},
                                    {"download_path", "/oauth/local-agent/releases/" + name},
                                    {"sha256", sha256_hex(package)},
                                    {"size", package.size()}});
  }

  // A login stored on disk, as a window finds it at start.
  void stored_login(const std::string& tenant, Json approval = Json::object()) {
    LocalRuntime runtime(tenant);
    approval["tenant"] = tenant;
    sim_->auto_approve(approval);
    ASSERT_TRUE(runtime.login(false));
    sim_->auto_approve(nullptr);
  }

  std::string seed(const std::string& uc, const std::string& tenant = "VORELIA") {
    return sim_->seed_job(Json{{"tenant", tenant},
                               {"uc", uc},
                               {"holder", {{"name", "Titular " + uc}, {"document", "12345678909"}, {"birth_date", ""}}},
                               {"mode", "segunda-via"},
                               {"competence", "2024-05"}});
  }

  // Options whose batches run the real supervisor with the real worker, its
  // test collector set by `collector_` at each start.
  ui::MainWindowOptions batch_options() {
    ui::MainWindowOptions options;
    options.supervise = [this](LocalRuntime& runtime, EventQueue& events) {
      ++batches_;
      batch::WorkerContext context;
      context.command = {ARVENDO_EXE, batch::BATCH_WORKER_ARG};
      context.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", collector_}, {"ARVENDO_STALL_SECONDS", "1"}};
      return batch::supervise_batch(runtime, events, context, 600, 600);
    };
    return options;
  }

  // The window after its start-up task.
  ui::MainWindow& started(ui::MainWindowOptions options = {}) {
    auto& window = make_window(std::move(options));
    window.start();
    follow();
    return window;
  }

  // Handles the window's events until it is idle (or `until` holds), keeping
  // every text the status line showed.
  void follow(const std::function<bool()>& until = {}, std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (until ? !until() : window_->model.busy) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "status: " << window_->status_text();
      auto event = window_->events->get_for(100ms);
      if (!event) continue;
      std::optional<ui::WindowEvent> typed = ui::window_event(*event);
      if (!typed) continue;
      window_->handle(*typed);
      if (std::holds_alternative<ui::CloseWindowEvent>(*typed)) ++closes_;
      if (std::holds_alternative<ui::StatusEvent>(*typed) && (shown_.empty() || shown_.back() != window_->status_text()))
        shown_.push_back(window_->status_text());
    }
    if (!until) drain();
  }

  void integration_present() {
    fs::create_directories(home_ / "Arvendo" / "chrome-bridge");
    write_text_file(home_ / "Arvendo" / "chrome-bridge" / "native-host.json", "{}");
  }

  fs::path spool(const std::string& tenant = "VORELIA") const { return home_ / "Arvendo" / tenant / "spool"; }
  std::vector<fs::path> work_folders(const std::string& tenant = "VORELIA") const {
    std::vector<fs::path> found;
    if (fs::exists(spool(tenant)))
      for (const auto& entry : fs::directory_iterator(spool(tenant))) found.push_back(entry.path());
    return found;
  }
  // Jobs completed at the matrix as downloaded, in completion order.
  std::vector<std::string> archived_jobs() const {
    std::vector<std::string> jobs;
    for (const auto& completion : sim_->completions())
      if (completion["request"].value("outcome", "") == "downloaded") jobs.push_back(completion["job_id"]);
    return jobs;
  }
  bool shown(const std::string& text) const { return std::find(shown_.begin(), shown_.end(), text) != shown_.end(); }

  std::string collector_ = "pdf";
  int batches_ = 0;
  std::vector<std::string> shown_;
  int closes_ = 0;  // close events the window was handed
};

TEST_F(WindowActions, ChromeButtonsTestLoginSelectionUpdateAndIntegrationFirst) {
  stored_login("VORELIA");
  std::string job = seed("10001000");
  int setups = 0;
  ui::MainWindowOptions options;
  options.prepare_chrome = [&]() -> fs::path {
    ++setups;
    throw ProtocolError("Integracao indisponivel.");
  };
  auto& window = started(options);
  ASSERT_EQ(window.row_ids(), std::vector<std::string>{job});

  // No row selected: the job button asks for one; without native-host.json
  // the batch opens the Chrome setup instead of collecting.
  window.button("Coletar no meu Chrome")->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"info:Chrome local:Entre e selecione uma tarefa do seu contratante."});
  window.button("Lote no meu Chrome")->click();
  window.queue()->topLevelItem(0)->setSelected(true);
  window.button("Coletar no meu Chrome")->click();
  EXPECT_EQ(setups, 2);
  EXPECT_FALSE(window.model.busy);

  // With the integration set up, a job task with no manifest known checks it
  // first; this development run then cannot prepare Chrome, and says so.
  integration_present();
  window.set_update(std::nullopt);
  sim_->clear_requests();
  window.button("Coletar no meu Chrome")->click();
  ASSERT_TRUE(window.model.busy);
  follow();
  EXPECT_TRUE(shown("Preparando Chrome e conferindo resultados pendentes na matriz..."));
  EXPECT_EQ(window.status_text(), "Use o executavel instalado para preparar a extensao.");
  ASSERT_TRUE(window.update());
  EXPECT_TRUE(sim_->leases().empty()) << "nothing is leased before Chrome is ready";

  // A required update found by that check refuses every later press.
  set_release("0.2.21", "0.2.21", 8);
  window.set_update(std::nullopt);
  window.button("Coletar no meu Chrome")->click();
  follow();
  EXPECT_EQ(window.status_text(), "Atualizacao obrigatoria antes de iniciar.");
  ASSERT_TRUE(window.update() && window.update()->update_required);
  boxes_.clear();
  for (const char* text : {"Coletar no meu Chrome", "Lote no meu Chrome", "Perfil isolado (legado)", "Lote isolado (legado)"})
    window.button(text)->click();
  EXPECT_EQ(boxes_, (std::vector<std::string>{"error:Atualizacao:Confirme a atualizacao antes de iniciar.",
                                              "error:Atualizacao:Confirme a atualizacao antes de iniciar.",
                                              "error:Atualizacao:Confirme a atualizacao antes de iniciar consultas.",
                                              "error:Atualizacao:Confirme a atualizacao antes de iniciar consultas."}));
  EXPECT_FALSE(window.model.busy);

  // The isolated profile needs a verified manifest first.
  window.set_update(std::nullopt);
  boxes_.clear();
  window.button("Perfil isolado (legado)")->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"error:Atualizacao:Confirme a atualizacao antes de iniciar consultas."});
}

TEST_F(WindowActions, ChromeBatchRunsThroughTheSupervisorWithTheStatusLineFollowing) {
  stored_login("VORELIA");
  std::vector<std::string> jobs = {seed("10001000"), seed("10002000"), seed("10003000")};
  integration_present();
  auto& window = started(batch_options());
  ASSERT_EQ(window.row_ids(), jobs);
  // A development run does not prepare Chrome at start-up, even when set up before.
  EXPECT_FALSE(shown("Conferindo e sincronizando a integracao com o Chrome..."));
  EXPECT_EQ(window.status_text(), "Aplicativo pronto.");
  shown_.clear();

  window.button("Lote no meu Chrome")->click();  // no selection needed
  ASSERT_TRUE(window.model.busy);
  follow();

  EXPECT_EQ(batches_, 1);
  std::vector<std::string> done = archived_jobs();
  std::sort(done.begin(), done.end());
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(done, jobs);
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.front(), batch::CHECKING_TEXT);
  EXPECT_EQ(window.status_text(), "Lote finalizado: 3 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
  EXPECT_GE(shown_.size(), 3u) << "the line follows the batch, not only its end";
  // The worker's own refresh of the queue reached the table (taken before the jobs ran).
  EXPECT_EQ(window.row_ids().size(), 3u);
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "VORELIA" / "batch-status.json").value_or(Json())["state"], "complete");
}

TEST_F(WindowActions, StopDuringABatchKeepsEveryJournalAndTheNextStartResumes) {
  stored_login("VORELIA");
  std::string job = seed("10001000");
  integration_present();
  auto& window = started(batch_options());
  // The PDF upload is held at the matrix: "Parar" comes while the job is in its upload phase.
  int held = sim_->add_fault(Json{{"prefix", "/oauth/local-agent/leases/lease-"}, {"method", "POST"}, {"kind", "hold"}});
  auto upload_arrived = [&] {
    for (const auto& fault : sim_->faults())
      if (fault["id"] == held) return fault["hits"].get<int>() > 0;
    return false;
  };

  window.button("Lote no meu Chrome")->click();
  follow(upload_arrived);
  ASSERT_EQ(work_folders().size(), 1u);
  fs::path folder = work_folders()[0];

  window.button("Parar")->click();
  EXPECT_TRUE(window.model.stop_requested);
  EXPECT_EQ(window.status_text(), "Encerrando a tentativa local com preservacao da fila e dos PDFs.");
  EXPECT_TRUE(table().empty());
  follow();
  EXPECT_FALSE(window.model.stop_requested);
  EXPECT_FALSE(window.model.stopping);
  EXPECT_EQ(window.status_text(), STOPPED_ONE);
  EXPECT_TRUE(table().empty()) << "rows that arrived while stopping were dropped";
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "VORELIA" / "batch-status.json").value_or(Json())["state"], "stopped");

  // The journal and its PDF stay, paused by the user, with nothing archived.
  Json paused = read_json_file(folder / "result.private.json").value_or(Json());
  ASSERT_TRUE(paused.is_object());
  EXPECT_TRUE(paused.contains("local_pause")) << paused.dump();
  ASSERT_EQ(paused["files"].size(), 1u);
  EXPECT_TRUE(fs::exists(folder / paused["files"][0].get<std::string>()));
  EXPECT_FALSE(fs::exists(folder / "matrix-receipt.private.json"));
  EXPECT_TRUE(archived_jobs().empty());

  // The next start takes the paused job up again in its own work folder.
  sim_->clear_faults();
  window.button("Lote no meu Chrome")->click();
  ASSERT_TRUE(window.model.busy);
  follow();
  EXPECT_EQ(batches_, 2);
  EXPECT_EQ(window.status_text(), "Lote finalizado: 1 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
  EXPECT_EQ(archived_jobs(), std::vector<std::string>{job});
  EXPECT_EQ(work_folders(), std::vector<fs::path>{folder});
  EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
}

TEST_F(WindowActions, DueScheduleStartsItsBatchOnceAndAStopKeepsItFromStartingAgain) {
  stored_login("VORELIA", Json{{"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
  std::string qsd_job = seed("20001000", "QSD");
  std::string vorelia_job = seed("10001000");
  scheduling::ScheduleStore store(home_ / "Arvendo");
  // Monday 05:10 in UTC-3: both entries are due; the scheduled start's tenant comes first.
  store.save(Json{{"tenant", "VORELIA"}, {"enabled", true}, {"time", "05:00"}, {"days", {0}}});
  store.save(Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "05:05"}, {"days", {0}}});
  store.save(Json{{"tenant", "ARVENDO3"}, {"enabled", true}, {"time", "05:01"}, {"days", {0}}});
  auto options = batch_options();
  options.clock = [] { return parse_iso8601("2026-01-05T05:10:00-03:00").value(); };
  options.schedule_retry = 50ms;
  window_ = std::make_unique<ui::MainWindow>(std::string("QSD"), options);
  auto& window = *window_;
  window.start();
  follow();
  ASSERT_EQ(window.model.choices, (std::vector<std::string>{"VORELIA", "QSD"}));
  // The switch to QSD fails once: the scheduled batch says so and tries again.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/device/switch"}, {"kind", "status"}, {"status", 503}});

  window.check_schedules();
  ASSERT_TRUE(window.model.busy);
  EXPECT_EQ(store.load()["QSD"]["last_run"], "2026-01-05T05:05:00-03:00");
  follow();
  EXPECT_TRUE(shown("Matriz temporariamente indisponivel (HTTP 503).")) << ::testing::PrintToString(shown_);
  EXPECT_EQ(window.runtime->tenant, "QSD");
  EXPECT_EQ(batches_, 1);
  EXPECT_EQ(archived_jobs(), std::vector<std::string>{qsd_job});

  // The next check starts the other due entry (ARVENDO3 is not allowed for this login).
  window.check_schedules();
  follow();
  EXPECT_EQ(batches_, 2);
  EXPECT_EQ(window.runtime->tenant, "VORELIA");
  EXPECT_EQ(archived_jobs(), (std::vector<std::string>{qsd_job, vorelia_job}));

  // Each occurrence runs once.
  window.check_schedules();
  EXPECT_FALSE(window.model.busy);
  EXPECT_EQ(batches_, 2);
  EXPECT_FALSE(store.load()["ARVENDO3"].contains("last_run")) << "due, but not a tenant of this login";
  EXPECT_TRUE(store.load()["ARVENDO3"].contains("pending_at"));
}

TEST_F(WindowActions, StopCancelsADueScheduleBeforeTheWindowStartsIt) {
  stored_login("VORELIA");
  seed("10001000");
  scheduling::ScheduleStore store(home_ / "Arvendo");
  store.save(Json{{"tenant", "VORELIA"}, {"enabled", true}, {"time", "05:00"}, {"days", {0}}});
  auto options = batch_options();
  options.clock = [] { return parse_iso8601("2026-01-05T05:30:00-03:00").value(); };
  auto& window = started(options);
  window.button("Parar")->click();
  follow();
  EXPECT_FALSE(window.model.stop_requested);
  window.check_schedules();
  EXPECT_FALSE(window.model.busy);
  EXPECT_EQ(batches_, 0);
}

TEST_F(WindowActions, InstalledStartupWarnsOfAFailedScheduleRegistrationAndShortcutAndGoesOn) {
  if (auto why = windows_skip(WindowsSkip::links_to_this_program)) GTEST_SKIP() << *why;
  // This very program, seen at its installed place, runs in installed mode.
  const fs::path installed = home_ / "Arvendo" / "versions" / "0.2.20" / "Arvendo";
  fs::create_directories(installed);
  fs::create_symlink(current_executable_path(), installed / current_executable_path().filename());
  fs::create_symlink(current_executable_path(), installed / "Arvendo.exe");
  // Windows PowerShell fails every script.
  set_environment("SystemRoot", utf8_from_path(home_ / "Windows"));
  struct Unset {
    ~Unset() { unset_environment("SystemRoot"); }
  } unset;
  FakePowerShell powershell(home_ / "Windows", "ARVENDO_SCHEDULE_JSON", {.exit = 1});
  scheduling::ScheduleStore(home_ / "Arvendo").save(
      Json{{"tenant", "VORELIA"}, {"enabled", true}, {"time", "05:00"}, {"days", {0}}});
  set_release("0.2.21", "0.2.20", 8);
  stored_login("VORELIA");
  std::string job = seed("10001000");

  auto& window = started();
  EXPECT_EQ(window.status_text(),
            "Agenda do Windows nao atualizada; confira Agendar lote. Atualizacao disponivel. Nao foi possivel atualizar "
            "o atalho do Menu Iniciar.");
  EXPECT_EQ(window.row_ids(), std::vector<std::string>{job}) << "the restored login's queue is shown all the same";
}

// ---- "Atualizar aplicativo" --------------------------------------------------

// A 0.2.21 package of compiled stand-ins, which a Windows build runs too: its
// program records how each start called it (ARVENDO_RECORD_ARGUMENTS_TO), so
// the start check (--version) and the real start tell apart; its Chrome host
// answers the host check as 0.2.21.
std::string next_version_package() {
  using namespace arvendo::testing;
  auto program = [](const char* name, const char* built) {
    ZipItem item = zip_file(name, read_file(path_from_utf8(built)).value());
    item.unix_mode = 0100755;
    return item;
  };
  ZipWriter zip;
  zip.add(zip_folder("Arvendo/"));
  zip.add(program("Arvendo/Arvendo.exe", ARVENDO_RECORD_ARGUMENTS));
  zip.add(zip_folder("Arvendo/ChromeHost/"));
  zip.add(program("Arvendo/ChromeHost/ArvendoChromeHost.exe", ARVENDO_FAKE_NATIVE_HOST));
  zip.add(zip_file("Arvendo/ChromeHost/ArvendoChromeHost.exe.json", R"({"version": "0.2.21"})"));
  zip.add(zip_file("Arvendo/chrome_extension/manifest.json", "{}"));
  return zip.bytes();
}

// The update box's "Cancelar atualizacao" ends a download that the matrix
// holds: the window stays, nothing is installed, and the box closes with the
// task. The held request makes the order certain: the press always comes
// while the download waits.
TEST_F(WindowActions, UpdateBoxCancelsTheDownloadAndKeepsTheWindow) {
  auto& window = started();
  const std::string package = next_version_package();
  sim_->put_release_package("Arvendo-0.2.21.zip", package);
  set_release("0.2.21", "0.2.20", 8, "Arvendo-0.2.21.zip", package);
  const int hold = sim_->add_fault(
      {{"path", "/oauth/local-agent/releases/Arvendo-0.2.21.zip"}, {"kind", "hold"}, {"count", -1}});
  window.button("Atualizar aplicativo")->click();
  ASSERT_TRUE(window.model.busy);
  QPointer<ui::UpdateBox> box = window.update_box();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowTitle(), "Atualizacao");
  follow([&] { return sim_->faults()[0]["hits"] == 1; });
  box->cancel_button()->click();
  EXPECT_FALSE(box->cancel_button()->isEnabled());
  EXPECT_EQ(box->message(), ui::UPDATE_CANCELLING);
  follow();
  sim_->release_fault(hold);
  EXPECT_EQ(window.status_text(), DOWNLOAD_CANCELLED);
  EXPECT_TRUE(!box || !box->isVisible()) << "closed with the task";
  EXPECT_FALSE(fs::exists(home_ / "Arvendo/versions/0.2.21"));
  EXPECT_FALSE(window.model.busy);
}

TEST_F(WindowActions, UpdateOnTheNewestVersionSaysSoAndANewerOneIsInstalledAndClosesTheWindow) {
  // The Start-menu step runs a stand-in for Windows PowerShell; the new
  // version's program records each start in `started`.
  const fs::path started = home_ / "started-0.2.21";
  set_environment("SystemRoot", utf8_from_path(home_ / "Windows"));
  set_environment("ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(started));
  struct Unset {
    ~Unset() {
      unset_environment("SystemRoot");
      unset_environment("ARVENDO_RECORD_ARGUMENTS_TO");
    }
  } unset;
  FakePowerShell powershell(home_ / "Windows", "ARVENDO_SHORTCUT_JSON",
                            {.out = "{\"shortcut\": \"Arvendo.lnk\", \"target\": \"new\"}\n"});

  ui::MainWindowOptions options;
  options.poll_interval = 20ms;
  auto& window = make_window(options);
  window.watch = [&](const ui::WindowEvent& event) {
    if (auto* status = std::get_if<ui::StatusEvent>(&event)) shown_.push_back(status->text);
  };
  window.show();
  window.start();
  auto run_poll_until = [&](const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(5ms);  // the window's own 20 ms poll does the work
    }
    return condition();
  };
  ASSERT_TRUE(run_poll_until([&] { return !window.model.busy; }));

  window.button("Atualizar aplicativo")->click();
  ASSERT_TRUE(run_poll_until([&] { return !window.model.busy; }));
  EXPECT_EQ(window.status_text(), "A versao 0.2.20 ja esta atualizada.");
  EXPECT_TRUE(shown("Conferindo nova versao na matriz..."));
  EXPECT_TRUE(window.isVisible());

  const std::string package = next_version_package();
  sim_->put_release_package("Arvendo-0.2.21.zip", package);
  set_release("0.2.21", "0.2.20", 8, "Arvendo-0.2.21.zip", package);
  window.button("Atualizar aplicativo")->click();
  ASSERT_TRUE(run_poll_until([&] { return !window.isVisible(); })) << window.status_text();
  EXPECT_FALSE(window.poll_active());
  EXPECT_FALSE(window.model.busy);
  for (const char* text : {"Baixando aplicativo 0.2.21: 100%", "Instalando nova versao...",
                           "Verificando inicializacao da nova versao...", "Atualizando atalho do Menu Iniciar...",
                           "Abrindo nova versao..."})
    EXPECT_TRUE(shown(text)) << text;
  ASSERT_TRUE(window.update());
  EXPECT_EQ(window.update()->version, "0.2.21");
  const fs::path program = home_ / "Arvendo/versions/0.2.21/Arvendo/Arvendo.exe";
  EXPECT_TRUE(fs::exists(program));
  // The new version was started, not merely installed: after the start
  // check's record ("--version"), one of a start without arguments.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(started) != "0\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);  // the stand-in writes its record in one rename
  EXPECT_EQ(read_file(started), "0\n");
  // Its record is the last thing it does; Windows keeps a running program's
  // file, so once the file goes the program has ended and the fixture can
  // remove the folder.
  auto removed = [&] {
    std::error_code in_use;
    fs::remove(program, in_use);
    return !in_use;
  };
  while (!removed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(program)) << "the new version's program did not end";
}

TEST_F(WindowActions, FailedInstallationKeepsTheWindowOpenWithTheInstallersMessage) {
  ui::MainWindowOptions options;
  auto& window = started(options);
  // The package served differs from the one signed.
  sim_->put_release_package("Arvendo-0.2.21.zip", "not the signed bytes");
  set_release("0.2.21", "0.2.20", 8, "Arvendo-0.2.21.zip", std::string(20, 'p'));
  window.button("Atualizar aplicativo")->click();
  follow();
  EXPECT_EQ(window.status_text(), "Pacote diferente do manifesto assinado.");
  EXPECT_EQ(closes_, 0);
  EXPECT_FALSE(fs::exists(home_ / "Arvendo/versions/0.2.21"));
}

// ---- the isolated profile, in real headless Chromium ---------------------------

class WindowIsolated : public WindowActions {
 protected:
  MatrixSimOptions sim_options() const override {
    MatrixSimOptions options;
    options.extra_args = {"--portal-port", "0"};
    return options;
  }
  void SetUp() override {
    if (auto why = windows_skip(WindowsSkip::real_browser)) GTEST_SKIP() << *why;
    WindowActions::SetUp();
    set_environment("ARVENDO_HEADLESS", "1");
    if (fs::exists("/usr/lib/chromium/chromium")) set_environment("ARVENDO_CHROME", "/usr/lib/chromium/chromium");
    set_environment("ARVENDO_PORTAL_ORIGIN", sim_->admin("GET", "/__admin/portal")["origin"].get<std::string>());
  }
  void TearDown() override {
    WindowActions::TearDown();
    unset_environment("ARVENDO_HEADLESS");
    unset_environment("ARVENDO_PORTAL_ORIGIN");
  }
  std::string portal_job(const std::string& uc, const Json& settings) {
    std::string job = seed(uc);
    sim_->admin("PUT", "/__admin/portal/units/" + uc, settings);
    return job;
  }
  std::vector<std::string> leased_jobs() const {
    std::vector<std::string> jobs;
    for (const auto& lease : sim_->leases()) jobs.push_back(lease["job_id"]);
    return jobs;
  }
};

TEST_F(WindowIsolated, SelectedJobIsArchivedAndTheBatchStopsAtTheFirstPortalFailure) {
  stored_login("VORELIA");
  std::string outage = portal_job("31000001", {{"references", {"2024-05"}}, {"behaviours", {"outage"}}});
  std::string later = portal_job("31000002", {{"references", {"2024-05"}}});
  std::string selected = portal_job("31000003", {{"references", {"2024-05"}}});
  ui::MainWindowOptions options;
  // The collector's pauses at a fiftieth of the product's, its deadlines at a half.
  options.runtime.default_collector = isolated_profile_collector(CollectorTiming{0.02, 0.5});
  auto& window = started(options);
  ASSERT_EQ(window.row_ids(), (std::vector<std::string>{outage, later, selected}));

  window.queue()->topLevelItem(2)->setSelected(true);
  window.button("Perfil isolado (legado)")->click();
  ASSERT_TRUE(window.model.busy);
  follow();
  EXPECT_EQ(window.status_text(), "PDF arquivado na matriz.");
  EXPECT_EQ(archived_jobs(), std::vector<std::string>{selected});
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{outage, later})) << "the queue was refreshed";
  ASSERT_EQ(work_folders().size(), 1u);
  EXPECT_TRUE(fs::exists(work_folders()[0] / "2024-05.pdf"));
  EXPECT_TRUE(fs::exists(work_folders()[0] / "matrix-receipt.private.json"));

  // Every row in order: the portal's outage ends the chain before the next job.
  window.button("Lote isolado (legado)")->click();
  follow();
  EXPECT_EQ(window.status_text(), "O portal informou indisponibilidade do sistema.");
  EXPECT_EQ(archived_jobs(), std::vector<std::string>{selected});
  std::vector<std::string> leased = leased_jobs();
  EXPECT_NE(std::find(leased.begin(), leased.end(), outage), leased.end());
  EXPECT_EQ(std::find(leased.begin(), leased.end(), later), leased.end()) << "never leased";
}

}  // namespace
