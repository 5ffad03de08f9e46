// The main window against the real matrix simulator over HTTPS: device login
// approved at the matrix, the tenants and queue it lists, a tenant change,
// logout and refusals.
#include "common/time.h"
#include "matrix_sim.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;

namespace {

// Runs the window against a live matrix simulator. Each test seeds jobs, builds the window with
// make_window and signs in through sign_in before checking what the window shows.
class MainWindowSim : public WindowFixture {
 protected:
  // The base fixture is set up before the simulator starts, and the simulator before the quiet
  // Chrome, so each step can rely on the one before it.
  void SetUp() override {
    WindowFixture::SetUp();
    start_sim();
    use_quiet_chrome();  // the verification page "opens"; the test approves it
  }

  // Returns the job id the simulator assigned, which tests compare with row_ids. An empty
  // competence shows as an empty Referencia cell, as the first test's table shows.
  std::string seed(const std::string& tenant, const std::string& uc, const std::string& name,
                   const std::string& competence) {
    return sim_->seed_job(Json{{"tenant", tenant},
                               {"uc", uc},
                               {"holder", {{"name", name}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                               {"mode", "segunda-via"},
                               {"competence", competence}});
  }

  // Presses "Entrar" and approves the login at the matrix as the user would.
  void sign_in(const Json& approval) {
    // The click must leave the window busy before the matrix approves, so the approval is answered
    // by a login already waiting; an ASSERT failure here ends only this helper, not the test.
    window_->button("Entrar")->click();
    ASSERT_TRUE(window_->model.busy);
    sim_->approve_login(approval);
    run_until_idle();
  }

};

}  // namespace

TEST_F(MainWindowSim, LoginListsTenantsAndQueueTenantChangeRefreshesLogoutEmpties) {
  std::string first = seed("VORELIA", "10001000", "Ana Souza", "2024-05");
  std::string second = seed("VORELIA", "10002000", "Bruno Lima", "");
  std::string qsd = seed("QSD", "20001000", "Carla Dias", "2024-03");
  auto& window = make_window();

  // A master approval with two allowed tenants gives two choices, so the combo box is enabled;
  // compare the single-tenant test below.
  sign_in(Json{{"tenant", "VORELIA"}, {"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
  EXPECT_EQ(window.model.choices, (std::vector<std::string>{"VORELIA", "QSD"}));
  EXPECT_EQ(combo_items(), (std::vector<std::string>{"VORELIA", "QSD"}));
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_TRUE(window.tenant_combo()->isEnabled());
  // Rows follow the matrix's seeding order, and only jobs of the signed-in tenant are listed: the
  // QSD job is absent.
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{{"10001000", "Ana Souza", "segunda-via", "2024-05"},
                                                            {"10002000", "Bruno Lima", "segunda-via", ""}}));
  EXPECT_EQ(window.status_text(), "Dispositivo autorizado pela matriz.");
  for (QWidget* control : window.busy_controls) EXPECT_TRUE(control->isEnabled());

  // Picking QSD switches the runtime at the matrix and refreshes the queue.
  emit window.tenant_combo()->activated(1);
  // The switch runs as a task: the window turns busy and clears the table at once, before the
  // matrix answers.
  EXPECT_TRUE(window.model.busy);
  EXPECT_TRUE(table().empty()) << "the table empties at once";
  run_until_idle();
  EXPECT_EQ(window.runtime->tenant, "QSD");
  EXPECT_EQ(window.tenant_text(), "QSD");
  EXPECT_EQ(window.row_ids(), std::vector<std::string>{qsd});
  EXPECT_EQ(window.status_text(), "Contratante QSD selecionado. Fila atualizada.");
  // The chosen tenant is saved on disk as the last tenant.
  EXPECT_EQ(read_file(home_ / "Arvendo" / "last-tenant.json"), R"({"tenant": "QSD"})");

  // "Atualizar fila" picks up a job that arrived since.
  std::string later = seed("QSD", "20002000", "Davi Melo", "2024-04");
  // Refresh asks the matrix again for the current tenant's queue, so the job seeded after the
  // switch comes in after the earlier one.
  window.button("Atualizar fila")->click();
  run_until_idle();
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{qsd, later}));

  // Logout clears the choices, the combo box and the table, deletes the stored authorization of
  // the current tenant and leaves the client with none.
  window.button("Sair da conta")->click();
  run_until_idle();
  EXPECT_TRUE(window.model.choices.empty());
  EXPECT_EQ(window.tenant_combo()->count(), 0);
  EXPECT_EQ(window.tenant_text(), "");
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(window.status_text(), "Sessao encerrada. Entre para acessar seu contratante.");
  EXPECT_FALSE(fs::exists(home_ / "Arvendo" / "QSD" / "authorization.dpapi"));
  EXPECT_FALSE(window.runtime->client->authorization());
}

// With a single allowed tenant there is nothing to switch to, so the combo box stays disabled.
TEST_F(MainWindowSim, SingleTenantLoginKeepsTheComboDisabled) {
  seed("QSD", "20001000", "Carla Dias", "");
  auto& window = make_window();
  sign_in(Json{{"tenant", "QSD"}});
  EXPECT_EQ(window.model.choices, std::vector<std::string>{"QSD"});
  EXPECT_EQ(window.tenant_text(), "QSD");
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  EXPECT_EQ(window.row_ids().size(), 1u);
}

TEST_F(MainWindowSim, FailedSwitchNamesBothTenantsAndPutsTheCurrentOneBack) {
  seed("VORELIA", "10001000", "Ana Souza", "");
  auto& window = make_window();
  sign_in(Json{{"tenant", "VORELIA"}, {"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
  // The fault makes the simulator answer the switch path with HTTP 503. The status then names the
  // target, the current tenant and the matrix's failure.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/device/switch"}, {"kind", "status"}, {"status", 503}});
  emit window.tenant_combo()->activated(1);
  run_until_idle();
  EXPECT_EQ(window.status_text(),
            "Nao foi possivel trocar para QSD. Contratante atual: VORELIA. Matriz temporariamente indisponivel (HTTP "
            "503).");
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_EQ(window.runtime->tenant, "VORELIA");
  // Picking a tenant empties the table before the switch is tried, and a failed switch does not
  // refill it.
  EXPECT_TRUE(table().empty()) << "the table stays empty until the next refresh";
}

TEST_F(MainWindowSim, RefusedStatusSignsTheWindowOutBeforeShowingTheFailure) {
  seed("VORELIA", "10001000", "Ana Souza", "");
  auto& window = make_window();
  sign_in(Json{{"tenant", "VORELIA"}});
  ASSERT_EQ(window.row_ids().size(), 1u);
  // A 401 from the status endpoint during a refresh signs the window out before the refusal text
  // is shown.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/me"}, {"kind", "status"}, {"status", 401}});
  window.button("Atualizar fila")->click();
  run_until_idle();
  EXPECT_TRUE(window.model.choices.empty());
  EXPECT_TRUE(table().empty());
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  EXPECT_EQ(window.status_text(), "A matriz recusou o acesso. Confira a autorizacao e a versao.");
}

TEST_F(MainWindowSim, StartupChecksTheReleaseAndShowsTheQueueOfARestoredLogin) {
  std::string job = seed("VORELIA", "10001000", "Ana Souza", "");
  {
    auto& first = make_window();
    sign_in(Json{{"tenant", "VORELIA"}});
    ASSERT_TRUE(first.runtime->client->authorization());
  }
  // The first manifest has the running version and gives "Aplicativo pronto."; the second is
  // newer, with a higher sequence, and gives "Atualizacao disponivel.". Each expires a day from
  // now.
  for (const auto& [version, status] : std::vector<std::pair<std::string, std::string>>{
           {"0.2.20", "Aplicativo pronto."}, {"0.2.21", "Atualizacao disponivel."}}) {
    sim_->set_release_manifest(Json{{"product", "arvendo-windows"},
                                    {"platform", "windows-x64"},
                                    {"version", version},
                                    {"minimum_version", "0.2.20"},
                                    {"sequence", version == "0.2.20" ? 7 : 8},
                                    {"expires_at", format_iso8601(utc_now() + std::chrono::hours(24))},
                                    {"download_path", "/oauth/local-agent/releases/Arvendo-" + version + ".zip"},
                                    {"sha256", std::string(64, 'a')},
                                    {"size", 1000}});
    // The old window is destroyed first. The new one has no login step, so its queue can only come
    // from the authorization the first window stored.
    window_.reset();
    auto& window = make_window();
    window.start();
    EXPECT_TRUE(window.model.busy);
    run_until_idle();
    EXPECT_EQ(window.row_ids(), std::vector<std::string>{job});
    EXPECT_EQ(window.tenant_text(), "VORELIA");
    EXPECT_EQ(window.status_text(), status);
    ASSERT_TRUE(window.update());
    EXPECT_EQ(window.update()->version, version);
  }

  // An unreachable matrix only postpones the release check.
  sim_->stop();
  window_.reset();
  // With the simulator stopped and the stored authorization gone, the start can neither reach the
  // matrix nor restore a login. The status then says the release check is postponed and the app is
  // ready.
  fs::remove(home_ / "Arvendo" / "VORELIA" / "authorization.dpapi");
  auto& offline = make_window();
  offline.start();
  run_until_idle();
  EXPECT_EQ(offline.status_text(),
            "Verificacao de versao sera retomada automaticamente ao iniciar o lote. Aplicativo pronto.");
}
