// The runtime session: stored login, device login, preferences, panel address,
// pausing unfinished work and switching tenants.
#include <thread>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/secret_store.h"
#include "runtime_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {
// An empty subclass gives these tests their own suite name over the shared runtime fixture.
class Session : public RuntimeFixture {};
}  // namespace

TEST_F(Session, LoginStoresAuthorizationProtectedAndNextSessionRestoresIt) {
  auto runtime = logged_in("QSD");
  EXPECT_EQ(runtime->tenant, "QSD");
  // The authorization is kept under home/Arvendo/<tenant>/authorization.dpapi.
  fs::path stored = home_ / "Arvendo" / "QSD" / "authorization.dpapi";
  ASSERT_TRUE(fs::exists(stored));
  std::string blob = read_file(stored).value();
  auto authorization = runtime->client->authorization().value();
  // Neither the token nor the device id appears as plain text in the stored blob.
  EXPECT_EQ(blob.find(authorization.token()), std::string::npos);
  EXPECT_EQ(blob.find(authorization.device_id()), std::string::npos);
  // Logging in records the tenant as the last one used.
  EXPECT_EQ(last_tenant(), "QSD");
  EXPECT_EQ(runtime->panel_url(), sim_->origin() + "/qsd-faturas/");

  std::vector<std::string> reports;
  // A second runtime for the same tenant restores the authorization from the file silently, and
  // the status call shows the restored token is accepted by the simulator.
  LocalRuntime restored("QSD", [&](const std::string& s) { reports.push_back(s); });
  ASSERT_TRUE(restored.client->authorization());
  EXPECT_EQ(restored.client->authorization()->token(), authorization.token());
  EXPECT_TRUE(reports.empty());
  EXPECT_NO_THROW(restored.client->status());

  // One changed byte: the session starts signed out and says so.
  blob[blob.size() - 1] ^= 1;
  write_text_file(stored, blob);
  LocalRuntime damaged("QSD", [&](const std::string& s) { reports.push_back(s); });
  EXPECT_FALSE(damaged.client->authorization());
  EXPECT_EQ(reports, std::vector<std::string>{RESTORE_FAILED});

  // Logout deletes the stored file and clears the client's authorization.
  runtime->logout();
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_FALSE(runtime->client->authorization());
}

TEST_F(Session, LastTenantFallsBackToDefault) {
  fs::path file = home_ / "Arvendo" / "last-tenant.json";
  fs::create_directories(file.parent_path());
  // Only an object whose "tenant" is a string naming a known tenant is used; an unknown name, an
  // array, a non-string member or text that is not JSON all fall back to VORELIA, as does a
  // missing file.
  for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"tenant": "ARVENDO3"})", "ARVENDO3"},
           {R"({"tenant": "OUTRO"})", "VORELIA"},
           {R"(["QSD"])", "VORELIA"},
           {R"({"tenant": ["QSD"]})", "VORELIA"},
           {"nao e json", "VORELIA"}}) {
    write_text_file(file, content);
    EXPECT_EQ(last_tenant(), expected) << content;
  }
  fs::remove(file);
  EXPECT_EQ(last_tenant(), "VORELIA");
  // The constructor itself throws for a tenant it does not know.
  EXPECT_EQ(failure_of([] { LocalRuntime("OUTRO"); }), "Contratante invalido.");
}

TEST_F(Session, LoginRefusesForeignVerificationPathBeforeOpeningChrome) {
  // Patches the authorize response with a verification path outside the allowed one. The browser
  // variable points at a missing file, so getting the path message instead of the Chrome message
  // shows the path is checked before launching.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/device/authorize"},
                       {"kind", "patch"},
                       {"patch", {{"verification_path", "/oauth/local-agent/other?code=1"}}}});
  LocalRuntime runtime("VORELIA");
  set_environment("ARVENDO_CHROME", utf8_from_path(home_ / "must-not-run"));
  EXPECT_EQ(failure_of([&] { runtime.login(); }), "Endereco fora do caminho permitido.");
  // Cleared explicitly because failure_of catches the exception, so this line always runs.
  unset_environment("ARVENDO_CHROME");
}

TEST_F(Session, LoginWithoutChromeFailsAfterBeginning) {
  LocalRuntime runtime("VORELIA");
  set_environment("ARVENDO_CHROME", utf8_from_path(home_ / "no-such-chrome"));
  EXPECT_EQ(failure_of([&] { runtime.login(); }), "Chrome nao encontrado neste computador.");
  unset_environment("ARVENDO_CHROME");
  // Here the path check passes, so one login was begun at the simulator before the missing browser
  // stopped it.
  EXPECT_EQ(sim_->logins().size(), 1u);
}

TEST_F(Session, LoginNeverApprovedOrStoppedEndsWithDeadlineMessage) {
  // One-second polls against a two-second expiry with no approval end in the deadline message.
  sim_->set_settings(Json{{"login_interval", 1}, {"login_expires_in", 2}});
  LocalRuntime runtime("VORELIA");
  EXPECT_EQ(failure_of([&] { runtime.login(false); }), "O login nao foi confirmado dentro do prazo.");

  sim_->set_settings(Json{{"login_expires_in", 600}});
  sim_->clear_requests();
  // Stopped before its first poll (a stop from another thread after a pause
  // would race the poll interval on a loaded machine).
  runtime.stop->set();
  EXPECT_EQ(failure_of([&] { runtime.login(false); }), "O login nao foi confirmado dentro do prazo.");
  for (const auto& r : sim_->requests()) EXPECT_NE(r.value("path", ""), "/oauth/local-agent/device/token");
}

// An approval given in the last interval before the deadline is still
// fetched: the last wait ends at the deadline and one more poll is made there.
TEST_F(Session, LoginApprovedInTheLastIntervalIsFetchedAtTheDeadline) {
  // With a two-second interval and a three-second expiry, polls fall at two seconds, answered
  // pending by the rule below, and at the deadline, where the approval is fetched, for two polls
  // in all.
  sim_->set_settings(Json{{"login_interval", 2}, {"login_expires_in", 3}});
  sim_->auto_approve(Json{{"tenant", "VORELIA"}});
  // The first poll, two seconds in, still finds the login pending.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/device/token"},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", {{"status", "authorization_pending"}}}});
  LocalRuntime runtime("VORELIA");
  EXPECT_TRUE(runtime.login(false));
  EXPECT_TRUE(runtime.client->authorization());
  int polls = 0;
  for (const auto& r : sim_->requests()) polls += r.value("path", "") == "/oauth/local-agent/device/token";
  EXPECT_EQ(polls, 2);
}

TEST_F(Session, PdfFolderPreference) {
  auto runtime = logged_in();
  // Only an existing absolute directory is accepted.
  fs::path good = home_ / "pdfs";
  fs::create_directories(good);
  runtime->set_pdf_folder(utf8_from_path(good));
  write_text_file(home_ / "file.txt", "x");
  // A relative path, a file and a missing path are each refused with the same message and leave
  // the previous folder in place.
  for (const std::string& bad : {std::string("relative/path"), utf8_from_path(home_ / "file.txt"),
                                 utf8_from_path(home_ / "missing")})
    EXPECT_EQ(failure_of([&] { runtime->set_pdf_folder(bad); }), "Escolha uma pasta existente neste computador.");
  EXPECT_EQ(runtime->pdf_folder, utf8_from_path(good));
  // The preference persists across runtime instances, and an empty string clears it.
  LocalRuntime again("VORELIA");
  EXPECT_EQ(again.pdf_folder, utf8_from_path(good));
  runtime->set_pdf_folder("");
  EXPECT_EQ(LocalRuntime("VORELIA").pdf_folder, "");
}

TEST_F(Session, StopAndReleasePausesUnfinishedJournals) {
  auto runtime = logged_in();
  // A collection that failed before anything was obtained stays in browser_running.
  runtime->options.default_collector = [](auto&&...) -> Paths { throw ProtocolError("Portal estranho."); };
  std::string first = seed();
  EXPECT_EQ(failure_of([&] { runtime->run_one(first); }), "Portal estranho.");
  // The stop pauses one journal, sets the stop flag and rewrites the journal as a cancelled
  // completion, keeping its previous phase and outcome under stop_previous_state.
  Json paused = runtime->stop_and_release();
  EXPECT_EQ(paused["paused"], 1);
  EXPECT_TRUE(runtime->stop->is_set());
  fs::path first_folder = only_work_folder();
  Json cancellation = journal(first_folder);
  EXPECT_EQ(cancellation["phase"], "complete");
  EXPECT_EQ(cancellation["outcome"], "cancelled");
  EXPECT_EQ(cancellation["detail"],
            "Interrompido pelo usuario. PDF preservado; cancelamento ainda nao confirmado na matriz.");
  EXPECT_EQ(cancellation["stop_previous_state"]["phase"], "browser_running");
  EXPECT_EQ(cancellation["stop_previous_state"]["outcome"], "technical_failure");
  EXPECT_EQ(cancellation["local_pause"]["reason"], "user_stop");
  EXPECT_EQ(cancellation["local_pause"]["matrix_confirmed"], false);
  // Kept to prove that a later stop does not restamp this pause.
  const std::string first_pause = cancellation["local_pause"]["at"];

  // The paused job does not block another asked-for job; that one's upload
  // finds the matrix down and its journal stays in upload with the file.
  runtime->stop->clear();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) {
    return Paths{put_pdf(folder, "kept")};
  };
  sim_->add_fault(Json{{"prefix", "/oauth/local-agent/leases/lease-"}, {"kind", "status"}, {"status", 503}});
  std::string second = seed();
  EXPECT_THROW(runtime->run_one(second), MatrixUnavailable);
  sim_->clear_faults();

  // A short pause gives a new pause stamp a chance to differ from the first, so the check below
  // means something.
  std::this_thread::sleep_for(10ms);
  // Two paused: the one in upload and the already-paused first, counted again.
  EXPECT_EQ(runtime->stop_and_release()["paused"], 2);  // the first counted again
  for (const auto& entry : fs::directory_iterator(spool())) {
    Json j = journal(entry.path());
    if (j["lease"]["job_id"] == first) {
      EXPECT_EQ(j["local_pause"]["at"], first_pause) << "the first pause is kept";
      EXPECT_EQ(j["request_id"], cancellation["request_id"]);
    } else {
      EXPECT_EQ(j["phase"], "upload");
      EXPECT_EQ(j["outcome"], "downloaded");
      EXPECT_FALSE(j.contains("stop_previous_state"));
      EXPECT_EQ(j["local_pause"]["reason"], "user_stop");
    }
  }

  runtime->stop->clear();
  // The message names a paused job (the first in the spool's order).
  const std::string refusal = failure_of([&] { runtime->run_one(); });
  const std::string asked = "Ha tentativas pausadas. Selecione a tarefa que deseja executar. Tarefa pausada: ";
  EXPECT_TRUE(refusal == asked + first + "." || refusal == asked + second + ".") << refusal;
  // The first job resumes into its cancellation; the second uploads the file it kept.
  Json resumed = runtime->run_one(first);
  EXPECT_EQ(resumed["job_id"], first);
  EXPECT_EQ(resumed["outcome"], "cancelled");
  Json archived = runtime->run_one(second);
  EXPECT_EQ(archived["job_id"], second);
  EXPECT_EQ(archived["downloaded"], true);
  EXPECT_EQ(runtime->stop_and_release()["paused"], 0) << "folders with a receipt are skipped";
}

TEST_F(Session, SwitchTenantNeedsMasterAndAllowedTenant) {
  auto plain = logged_in("VORELIA");
  // A non-master login cannot switch to any tenant.
  EXPECT_EQ(failure_of([&] { plain->switch_tenant("QSD"); }), "Troca de contratante nao autorizada pela matriz.");
  EXPECT_FALSE(plain->stop->is_set()) << "nothing paused";

  auto master = logged_in("VORELIA", Json{{"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
  // Even a master may only switch to tenants listed in allowed_tenants.
  EXPECT_EQ(failure_of([&] { master->switch_tenant("ARVENDO3"); }), "Troca de contratante nao autorizada pela matriz.");
  // A switch moves the root to the new tenant, stores its authorization, records it as the last
  // tenant and sets the stop.
  master->switch_tenant("QSD");
  EXPECT_EQ(master->tenant, "QSD");
  EXPECT_EQ(master->root, home_ / "Arvendo" / "QSD");
  EXPECT_TRUE(fs::exists(home_ / "Arvendo" / "QSD" / "authorization.dpapi"));
  EXPECT_EQ(last_tenant(), "QSD");
  EXPECT_TRUE(master->stop->is_set());
}
