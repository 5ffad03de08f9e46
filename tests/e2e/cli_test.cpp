// The command-line job modes end to end: the real Arvendo executable against
// the real simulator over TLS.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("arvendo-cli-" + new_request_id());
    fs::create_directories(home_);
    MatrixSimOptions options;
    options.login_interval = 1;
    sim_ = std::make_unique<MatrixSim>(options);
    sim_->use_as_matrix();
    publish_release("0.2.20", "0.2.20");
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(home_);
  }

  void publish_release(const std::string& version, const std::string& minimum) {
    sim_->set_release_manifest(Json{{"product", "arvendo-windows"},
                                    {"platform", "windows-x64"},
                                    {"version", version},
                                    {"minimum_version", minimum},
                                    {"sequence", 7},
                                    {"expires_at", format_iso8601(utc_now() + std::chrono::hours(24))},
                                    {"download_path", "/oauth/local-agent/releases/Arvendo-" + version + ".zip"},
                                    {"sha256", std::string(64, 'a')},
                                    {"size", 1000}});
  }

  ProcessResult arvendo(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), ARVENDO_EXE);
    return run_and_capture(args,
                           {{"LOCALAPPDATA", home_.string()},
                            {"HOME", home_.string()},
                            {"ARVENDO_SECRET_KEY_DIR", (home_ / "key").string()},
                            {"ARVENDO_CHROME", APPROVE_SCRIPT}},
                           limit);
  }

  fs::path home_;
  std::unique_ptr<MatrixSim> sim_;
};

}  // namespace

TEST_F(Cli, LoginApprovedInTheBrowserIsStoredAndRestored) {
  fs::path report = home_ / "report";
  auto run = arvendo({"--login", "--tenant", "VORELIA", "--report-dir", report.string()});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  fs::path stored = home_ / "Arvendo" / "VORELIA" / "authorization.dpapi";
  ASSERT_TRUE(fs::exists(stored));
  Json logins = sim_->logins();
  ASSERT_EQ(logins.size(), 1u);
  std::string blob = read_file(stored).value();
  EXPECT_EQ(blob.find(logins[0].value("device_id", "?")), std::string::npos);
  EXPECT_EQ(read_file(home_ / "Arvendo" / "last-tenant.json"), R"({"tenant": "VORELIA"})");

  // The next start restores the login: a job mode reaches the matrix queue.
  fs::path second = home_ / "second";
  auto again = arvendo({"--run-once", "--report-dir", second.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(read_file(second / "run.private.json"),
            R"({"version": "0.2.20", "ok": false, "status": "no_eligible_job", "downloaded": false})");
}

TEST_F(Cli, LoginNeverApprovedEndsWithinExpiry) {
  sim_->set_settings(Json{{"login_interval", 1}, {"login_expires_in", 2}});
  fs::path report = home_ / "report";
  auto run = run_and_capture({ARVENDO_EXE, "--login", "--report-dir", report.string()},
                             {{"LOCALAPPDATA", home_.string()}, {"HOME", home_.string()},
                              {"ARVENDO_SECRET_KEY_DIR", (home_ / "key").string()}, {"ARVENDO_CHROME", "/bin/true"}},
                             30s);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(report / "run.private.json"),
            R"({"version": "0.2.20", "ok": false, "error": "O login nao foi confirmado dentro do prazo."})");
}

TEST_F(Cli, RequiredUpdateStopsJobModesBeforeTheMatrixIsAsked) {
  publish_release("0.3.0", "0.3.0");
  sim_->clear_requests();
  for (const char* mode : {"--login", "--run-once"}) {
    fs::path report = home_ / (std::string("r") + mode);
    auto run = arvendo({mode, "--report-dir", report.string()});
    EXPECT_EQ(run.exit_code, 1) << mode;
    EXPECT_EQ(read_file(report / "run.private.json"),
              R"({"version": "0.2.20", "ok": false, "error": "Atualizacao obrigatoria antes da coleta."})");
  }
  for (const auto& r : sim_->requests())
    EXPECT_EQ(r.value("path", ""), "/oauth/local-agent/releases/manifest.json") << "only the manifest was fetched";
  EXPECT_TRUE(sim_->logins().empty());
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "update-sequence.json"), Json({{"sequence", 7}}));
}

TEST_F(Cli, UpdateWithoutNewVersionSucceedsAndLoginUpdateRunsOnlyTheUpdate) {
  fs::path report = home_ / "report";
  auto run = arvendo({"--login", "--update", "--report-dir", report.string()});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  EXPECT_TRUE(sim_->logins().empty());
}
