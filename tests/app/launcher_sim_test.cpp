// The launcher's guards with damaged local state planted: the real Arvendo
// executable against the real simulator over TLS. What matters is what the
// matrix saw: nothing claimed or sent when the run cannot finish properly.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class LauncherGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("arvendo-guards-" + new_request_id());
    fs::create_directories(home_);
    MatrixSimOptions options;
    options.login_interval = 1;
    sim_ = std::make_unique<MatrixSim>(options);
    sim_->use_as_matrix();
    sim_->auto_approve(Json::object());
    sim_->announce_release();
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(home_);
  }

  // Chrome is /bin/false: the login's page needs no browser (logins are
  // approved at once), and a collection that got as far as the browser would
  // fail quickly instead of hanging.
  ProcessResult arvendo(std::vector<std::string> args) {
    args.insert(args.begin(), ARVENDO_EXE);
    return run_and_capture(args,
                           {{"LOCALAPPDATA", utf8_from_path(home_)},
                            {"HOME", utf8_from_path(home_)},
                            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                            {"ARVENDO_CHROME", "/bin/false"}},
                           120s);
  }

  // A logged-in device and one job waiting in the queue; the matrix's
  // request log starts empty.
  void logged_in_with_a_job() {
    ProcessResult login = arvendo({"--login", "--report-dir", utf8_from_path(home_ / "login")});
    ASSERT_EQ(login.exit_code, 0) << login.errors;
    sim_->seed_job(Json{
        {"uc", "10002000"},
        {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}}});
    sim_->clear_requests();
  }

  fs::path data() const { return home_ / "Arvendo"; }

  fs::path home_;
  std::unique_ptr<MatrixSim> sim_;
};

}  // namespace

// A caller that trusts the exit status must never retry a job that was done:
// an unusable report folder ends the run before anything is claimed or sent.
TEST_F(LauncherGuards, UnusableReportFolderEndsTheRunBeforeAnythingIsClaimedOrSent) {
  ASSERT_NO_FATAL_FAILURE(logged_in_with_a_job());
  write_text_file(home_ / "a-file", "x");
  struct Case {
    const char* name;
    fs::path report;
  };
  for (const Case& c : {Case{"a file in its place", home_ / "a-file"},
                        Case{"a folder under a file", home_ / "a-file" / "report"}}) {
    for (const char* mode : {"--run-once", "--update", "--login"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      ProcessResult run = arvendo({mode, "--report-dir", utf8_from_path(c.report)});
      ASSERT_FALSE(run.timed_out);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.errors.find(utf8_from_path(c.report.filename())), std::string::npos) << run.errors;
      EXPECT_EQ(sim_->requests().size(), 0u) << "nothing reached the matrix";
    }
  }
  EXPECT_TRUE(sim_->leases().empty());
  EXPECT_EQ(read_file(home_ / "a-file"), "x");

  // A usable folder is created before the work and gets the finished record.
  fs::path report = home_ / "new" / "report";
  ProcessResult run = arvendo({"--update", "--report-dir", utf8_from_path(report)});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
}

// Only a lock held elsewhere gives the lock's own "wait" message; a lock file
// that cannot be opened is a file-system failure that names the file.
TEST_F(LauncherGuards, LockFilesThatCannotBeOpenedAreNotLocksHeldElsewhere) {
  ASSERT_NO_FATAL_FAILURE(logged_in_with_a_job());
  struct Case {
    const char* name;
    fs::path lock;
  };
  for (const Case& c : {Case{"execution lock", data() / "VORELIA" / "execution.lock"},
                        Case{"update lock", data() / "update.lock"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(c.lock);  // the login's update check left a real one
    fs::create_directories(c.lock / "inside");  // a folder in the lock file's place
    fs::path report = home_ / ("report-" + utf8_from_path(c.lock.stem()));
    ProcessResult run = arvendo({"--run-once", "--report-dir", utf8_from_path(report)});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_json_file(report / "run.private.json").value_or(Json())["error"],
              "Nao foi possivel gravar ou ler um arquivo do Arvendo neste computador (disco cheio, pasta no lugar de "
              "um arquivo ou arquivo no lugar de uma pasta, ou sem permissao). Nada foi apagado.");
    EXPECT_NE(run.errors.find(utf8_from_path(c.lock.filename())), std::string::npos) << run.errors;
    fs::remove_all(c.lock);
  }
  EXPECT_TRUE(sim_->leases().empty());

  // Held by another holder, the lock still says so.
  {
    FileLock held(data() / "update.lock", "held by the test");
    fs::path report = home_ / "report-held";
    ProcessResult run = arvendo({"--run-once", "--report-dir", utf8_from_path(report)});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_json_file(report / "run.private.json").value_or(Json())["error"],
              "Outra janela esta atualizando o aplicativo. Aguarde a conclusao.");
  }
  EXPECT_TRUE(sim_->leases().empty());

  // The window's lock: no five-second wait and no "already open" box.
  fs::create_directories(data() / "application.lock" / "inside");
  ProcessResult window = arvendo({});
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_EQ(window.errors.find("ja esta aberto"), std::string::npos) << window.errors;
  EXPECT_NE(window.errors.find("application.lock"), std::string::npos) << window.errors;
}

// Flags take no value: "--login=yes" must not start a login.
TEST_F(LauncherGuards, FlagsWithAValueAreUsageErrors) {
  for (const char* arg : {"--login=yes", "--update=yes", "--update=no", "--run-once=true", "--diagnostic=1"}) {
    SCOPED_TRACE(arg);
    ProcessResult run = arvendo({arg, "--report-dir", utf8_from_path(home_ / "report")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.errors.rfind("usage: Arvendo", 0), 0u) << run.errors;
    EXPECT_NE(run.errors.find(std::string(arg).substr(0, std::string(arg).find('='))), std::string::npos);
  }
  EXPECT_EQ(sim_->requests().size(), 0u);
  EXPECT_TRUE(sim_->logins().empty());
  EXPECT_FALSE(fs::exists(home_ / "report"));
  EXPECT_FALSE(fs::exists(data()));
}
