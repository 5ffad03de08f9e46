// The launcher as a user meets it: the real executable in a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "arvendo/build_config.h"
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

#ifdef ARVENDO_WINDOW_MODULE
// The shared objects each process of a run mapped, by the dynamic loader's
// own account (one log per process, the children included).
std::set<std::string> mapped_objects(const fs::path& logs) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      size_t end = line.find_first_of(" \t[", at + 5);
      names.insert(fs::path(line.substr(at + 5, end - at - 5)).filename().string());
    }
  }
  return names;
}

bool maps_qt(const std::set<std::string>& names) {
  for (const auto& name : names)
    if (name.rfind("libQt", 0) == 0 || name == ARVENDO_WINDOW_MODULE) return true;
  return false;
}
#endif

// The window is a module beside the executable: every mode but the window's
// starts without mapping it or Qt, the batch workers of the supervisor check
// included, while a window mode maps both.
TEST_F(Launcher, OnlyTheWindowModesMapTheWindowToolkit) {
#ifndef ARVENDO_WINDOW_MODULE
  GTEST_SKIP() << "this build links its window into the executable";
#else
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool window;
  };
  const fs::path reports = home_ / "reports";
  for (const Case& c : std::vector<Case>{
           {"version", {"--version"}, false},
           {"run-once", {"--run-once", "--report-dir", utf8_from_path(reports / "run-once")}, false},
           {"update", {"--update"}, false},
           {"login", {"--login"}, false},
           {"diagnostic", {"--diagnostic", "--report-dir", utf8_from_path(reports / "diagnostic")}, false},
           {"supervisor", {"--supervisor-check", "--report-dir", utf8_from_path(reports / "supervisor")}, false},
           {"ui-check", {"--ui-check", "--report-dir", utf8_from_path(reports / "ui-check")}, true},
       }) {
    const fs::path logs = home_ / "loader" / c.name;
    fs::create_directories(logs);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), ARVENDO_EXE);
    ProcessResult r = run_and_capture(args,
                                      {{"LOCALAPPDATA", utf8_from_path(local_app_data_)},
                                       {"HOME", utf8_from_path(home_)},
                                       {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                                       {"ARVENDO_MATRIX_ORIGIN", "https://127.0.0.1:9"},
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"LD_DEBUG", "files"},
                                       {"LD_DEBUG_OUTPUT", utf8_from_path(logs / "ld")}},
                                      120s);
    ASSERT_FALSE(r.timed_out) << c.name;
    std::set<std::string> mapped = mapped_objects(logs);
    EXPECT_FALSE(mapped.empty()) << c.name << ": the loader kept no account";
    EXPECT_EQ(maps_qt(mapped), c.window) << c.name << ": " << ::testing::PrintToString(mapped);
    if (c.name == "supervisor") {
      EXPECT_EQ(r.exit_code, 0) << r.errors;
      EXPECT_GE(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 3) << "the probe's two workers";
    }
  }
#endif
}

// The agent finds its window beside itself only: a copy of the executable
// alone still runs every command-line mode, and its window modes fail with
// the reason instead of loading a window from elsewhere.
TEST_F(Launcher, WindowModuleIsLookedForBesideTheExecutable) {
#ifndef ARVENDO_WINDOW_MODULE
  GTEST_SKIP() << "this build links its window into the executable";
#else
  const fs::path alone = home_ / "alone" / "Arvendo";
  fs::create_directories(alone.parent_path());
  fs::copy_file(ARVENDO_EXE, alone);
  ProcessResult version = run_and_capture({utf8_from_path(alone), "--version"}, {}, 60s);
  EXPECT_EQ(version.exit_code, 0) << version.errors;
  EXPECT_EQ(version.output, std::string(build::VERSION) + "\n");
#ifdef ARVENDO_CORE_MODULE
  // The agent's own module is looked for the same way: without it beside the
  // copy, a mode that needs it fails with the reason, whatever the library
  // path holds; with it, every command-line mode runs.
  ProcessResult lone = run_and_capture(
      {utf8_from_path(alone), "--diagnostic", "--report-dir", utf8_from_path(home_ / "lone")},
      {{"LD_LIBRARY_PATH", utf8_from_path(fs::path(ARVENDO_EXE).parent_path())}}, 60s);
  EXPECT_EQ(lone.exit_code, 1);
  EXPECT_NE(lone.errors.find("O Arvendo nao pode ser carregado"), std::string::npos) << lone.errors;
  EXPECT_NE(lone.errors.find(ARVENDO_CORE_MODULE), std::string::npos) << lone.errors;
  EXPECT_FALSE(fs::exists(home_ / "lone"));
  fs::copy_file(fs::path(ARVENDO_EXE).parent_path() / ARVENDO_CORE_MODULE, alone.parent_path() / ARVENDO_CORE_MODULE);
  ProcessResult help = run_and_capture({utf8_from_path(alone), "--help"}, {}, 60s);
  EXPECT_EQ(help.exit_code, 0) << help.errors;
  EXPECT_NE(help.output.find("--report-dir"), std::string::npos) << help.output;
  // A module of another version beside it is refused before its entry runs.
  const fs::path stale = home_ / "stale" / "Arvendo";
  fs::create_directories(stale.parent_path());
  fs::copy_file(ARVENDO_EXE, stale);
  fs::copy_file(OTHER_VERSION_CORE, stale.parent_path() / ARVENDO_CORE_MODULE);
  ProcessResult refused = run_and_capture({utf8_from_path(stale), "--help"}, {}, 60s);
  EXPECT_EQ(refused.exit_code, 1) << refused.errors;
  EXPECT_NE(refused.errors.find("pertence a outra versao (0.0.0-outra, esperada " + std::string(build::VERSION) + ")"),
            std::string::npos)
      << refused.errors;
#endif
  // The library path names the original's folder, which holds a module: a
  // search by name would find it there.
  ProcessResult window = run_and_capture(
      {utf8_from_path(alone), "--ui-check", "--report-dir", utf8_from_path(home_ / "ui-check")},
      {{"LOCALAPPDATA", utf8_from_path(local_app_data_)}, {"HOME", utf8_from_path(home_)},
       {"QT_QPA_PLATFORM", "offscreen"}, {"LD_LIBRARY_PATH", utf8_from_path(fs::path(ARVENDO_EXE).parent_path())}},
      60s);
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_NE(window.errors.find("A janela do Arvendo nao pode ser carregada"), std::string::npos) << window.errors;
  EXPECT_NE(window.errors.find(ARVENDO_WINDOW_MODULE), std::string::npos) << window.errors;
#endif
}
