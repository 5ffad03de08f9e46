// The launcher as a user meets it: the real executable in a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Line ends as the program wrote them on Linux: Windows' C runtime writes
// "\r\n" for each "\n" of a text stream.
std::string unix_lines(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("arvendo-launcher-" + new_request_id());
    fs::create_directories(home_);
    local_app_data_ = home_ / "local";  // not created: --version must not create it either
  }
  void TearDown() override { fs::remove_all(home_); }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), ARVENDO_EXE);
    ProcessResult run = run_and_capture(
        args, {{"LOCALAPPDATA", utf8_from_path(local_app_data_)}, {"HOME", utf8_from_path(home_)}}, 60s);
    EXPECT_FALSE(run.timed_out);
    return {run.exit_code, unix_lines(run.output), unix_lines(run.errors)};
  }

  fs::path home_, local_app_data_;
};

}  // namespace

TEST_F(Launcher, VersionCreatesNothing) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.2.20\n");
  EXPECT_FALSE(fs::exists(local_app_data_));
}

TEST_F(Launcher, HelpShowsDescription) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Arvendo - homologacao isolada"), std::string::npos);
  EXPECT_NE(r.out.find("--report-dir"), std::string::npos);
}

TEST_F(Launcher, UsageErrorsExitTwoWithUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, "--bogus"},
           {{"--tenant", "OUTRO"}, "OUTRO"},
           {{"--diagnostic"}, "Informe --report-dir para diagnostico."},
           {{"--browser-check"}, "Informe --report-dir para diagnostico."},
           {{"--ui-check", "--diagnostic"}, "Informe --report-dir para diagnostico."},
           {{"--supervisor-check"}, "Informe --report-dir para diagnostico."},
       }) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err.rfind("usage: Arvendo", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(fs::exists(local_app_data_));
}

TEST_F(Launcher, ScheduledStartEndsAtOnceWhenWindowIsOpen) {
  FileLock window = local_lock(local_app_data_ / "Arvendo" / "application.lock");
  Outcome r = run({"--scheduled", "--tenant", "QSD"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("ja esta aberto"), std::string::npos) << "a scheduled start shows no box";
}

TEST_F(Launcher, SecondInteractiveStartWaitsThenTellsTheUser) {
#ifdef ARVENDO_WINDOW_BUILT
  GTEST_SKIP() << "the box needs a display: window_paths_tests covers it under Xvfb";
#endif
  FileLock window = local_lock(local_app_data_ / "Arvendo" / "application.lock");
  Outcome r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("O aplicativo ja esta aberto. Use a janela existente."), std::string::npos) << r.err;
  EXPECT_EQ(read_file(local_app_data_ / "Arvendo" / "application.lock"), "0");
}

TEST_F(Launcher, ExistingDiagnosticFolderIsAFailureAndNothingIsWritten) {
  fs::path folder = home_ / "report";
  fs::create_directories(folder);
  Outcome r = run({"--diagnostic", "--report-dir", utf8_from_path(folder)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(folder));
}

// The probe starts this same executable as its child twice, with no matrix
// configured at all: it needs none.
TEST_F(Launcher, SupervisorCheckProbesTheWorkerProcessAndWritesItsReport) {
  fs::path folder = home_ / "reports" / "supervisor";
  Outcome r = run({"--supervisor-check", "--report-dir", utf8_from_path(folder)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(folder / "supervisor.json").value_or(""),
            "{\"spawn\": true, \"clean_exit\": true, \"forced_exit\": true, \"matrix_queries\": 0, "
            "\"portal_queries\": 0}");

  // An existing folder stops the mode before any child starts.
  fs::remove(folder / "supervisor.json");
  r = run({"--supervisor-check", "--report-dir", utf8_from_path(folder)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(folder));
}

// Arguments reach the modes as UTF-8 whatever the system's code page: "Ω"
// lies outside every Western one, where an ANSI argument would lose it.
TEST_F(Launcher, AccentedReportFolderIsUsedAsGiven) {
  const fs::path folder = home_ / path_from_utf8("relatório Ω ção");
  ProcessResult r = run_and_capture({ARVENDO_EXE, "--diagnostic", "--report-dir", utf8_from_path(folder)},
                                    {{"LOCALAPPDATA", utf8_from_path(local_app_data_)},
                                     {"HOME", utf8_from_path(home_)},
                                     {"ARVENDO_MATRIX_ORIGIN", "https://localhost:9"}},
                                    120s);
  ASSERT_FALSE(r.timed_out);
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(home_)) written.push_back(utf8_from_path(entry.path().filename()));
  EXPECT_TRUE(fs::exists(folder / "report.json")) << r.errors << " | in the home: " << ::testing::PrintToString(written);
}
