// Windows task registration through a fake Windows PowerShell under a test
// SystemRoot: what the agent hands the script and how it reads the answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/environment.h"
#include "scheduling/windows_task.h"
#include "support/fake_powershell.h"
#include "updates/powershell.h"

namespace fs = std::filesystem;

namespace arvendo::scheduling {
namespace {

// Fixture giving each test its own temp tree holding an installed layout
// (versions/0.2.20/Arvendo/Arvendo.exe), a SystemRoot that holds the fake Windows PowerShell, and
// a fake that reads the payload from the ARVENDO_SCHEDULE_JSON variable.
class WindowsTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // new_request_id makes the folder name unique, so tests that run at the same time do not share
    // a tree.
    dir_ = fs::temp_directory_path() / ("arvendo-task-" + new_request_id());
    exe_ = dir_ / "versions/0.2.20/Arvendo/Arvendo.exe";
    fs::create_directories(exe_.parent_path());
    write_text_file(exe_, "agent");
    // SystemRoot points into the tree so that the code under test starts the fake PowerShell here.
    set_environment("SystemRoot", utf8_from_path(dir_ / "Windows"));
    set_environment("LOCALAPPDATA", utf8_from_path(dir_ / "local"));
    // Given a non-empty value so the registration test can show that the script starts with
    // PSModulePath removed rather than inherited.
    set_environment("PSModulePath", "/elsewhere");
    fake_.emplace(dir_ / "Windows", "ARVENDO_SCHEDULE_JSON");
  }
  void TearDown() override {
    // SetUp may have stopped before dir_ was set, and then there is nothing to remove.
    if (dir_.empty()) return;
    unset_environment("SystemRoot");
    fs::remove_all(dir_);
  }

  void fake(const test::PowerShellAnswer& answer) { fake_->answer_with(answer); }
  bool ran() const { return fake_->ran(); }
  std::string payload_text() const { return fake_->payload_text(); }
  std::vector<std::string> args() const { return fake_->args(); }

  // The default days 0 to 4 give weekday mask 62.
  static Json entry(const std::string& tenant, bool enabled, Json days = {0, 1, 2, 3, 4}) {
    return Json{{"tenant", tenant}, {"enabled", enabled}, {"time", "05:00"}, {"days", days}};
  }

  fs::path dir_, exe_;
  std::optional<test::FakePowerShell> fake_;
};

// Day d from 0 to 5 sets bit d+1 and day 6 sets bit 0: {0..4} is 2+4+8+16+32 = 62, {5,6} is 64+1 =
// 65, and all seven days give 127.
TEST_F(WindowsTask, WeekdayMaskUsesTheTaskSchedulerDayBits) {
  const std::pair<Json, int> cases[] = {
      {{0, 1, 2, 3, 4}, 62}, {{6}, 1}, {{5, 6}, 65}, {{0, 1, 2, 3, 4, 5, 6}, 127}, {{0}, 2}, {{5}, 64}};
  for (const auto& [days, mask] : cases) EXPECT_EQ(weekday_mask(days), mask) << days;
}

TEST_F(WindowsTask, RegistersTheTenantsTaskWithThePayloadInTheEnvironment) {
  // Extra stored members pass through untouched, including an empty string and non-ASCII text.
  Json stored = entry("QSD", true);
  stored["last_run"] = "2026-01-05T05:00:00-03:00";
  stored["pending_at"] = "";
  stored["note"] = "S\u00e3o Paulo";
  // The exe path is given with a "..", and the payload must carry its canonical form.
  sync_windows_schedule(stored, exe_.parent_path() / ".." / "Arvendo" / "Arvendo.exe");

  // Entry members first, then what the script needs; non-ASCII escaped.
  EXPECT_EQ(payload_text(),
            "{\"tenant\": \"QSD\", \"enabled\": true, \"time\": \"05:00\", \"days\": [0, 1, 2, 3, 4], "
            "\"last_run\": \"2026-01-05T05:00:00-03:00\", \"pending_at\": \"\", \"note\": \"S\\u00e3o Paulo\", "
            "\"exe\": " + dump_json(utf8_from_path(fs::canonical(exe_))) + ", \"weekday_mask\": 62, "
            "\"task_name\": \"Arvendo_QSD\"}");
  // The five fixed flags come first, then the encoded script, which does not depend on the entry;
  // the entry reaches the script only through the environment.
  auto given = args();
  ASSERT_EQ(given.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(given.begin(), given.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand"}));
  EXPECT_EQ(given[5], encode_powershell_command(schedule_script()));
  // SetUp set PSModulePath, but the fake saw it unset.
  EXPECT_EQ(fake_->modules(), "unset");
  // The script writes what the task table asks and checks what Windows kept.
  std::string_view script = schedule_script();
  for (const char* part : {"Schedule.Service", "'Arvendo: lote autorizado no Chrome local. UTC-3.'",
                           "LogonType = 3", "RunLevel = 0", "MultipleInstances = 2", "'PT0S'", "Triggers.Create(3)",
                           "'2026-01-01T' + $payload.time + ':00-03:00'", "'--scheduled --tenant ' + $payload.tenant",
                           "RegisterTaskDefinition([string]$payload.task_name, $definition, 6, $user, $null, 3)",
                           "Destino da agenda divergiu", "Estado da agenda divergiu", "exit 1"})
    EXPECT_NE(script.find(part), std::string_view::npos) << part;
}

TEST_F(WindowsTask, TimeReachesTheScriptInAsciiDigits) {
  Json arabic = entry("VORELIA", true, {0});
  arabic["time"] = "0\xd9\xa5:3\xd9\xa0";  // 05:30 with ARABIC-INDIC DIGIT FIVE and ZERO
  sync_windows_schedule(arabic, exe_);
  // The time is normalised before the payload is built, so the script only sees ASCII digits.
  EXPECT_EQ(Json::parse(payload_text())["time"], "05:30");
}

// A test task name replaces Arvendo_<tenant> in the payload; weekday 6 on its own gives mask 1.
TEST_F(WindowsTask, DisabledEntryMayUseAnIsolatedTestTask) {
  std::string name = "ArvendoTest_" + random_hex(16);
  sync_windows_schedule(entry("VORELIA", false, {6}), exe_, name);
  Json payload = Json::parse(payload_text());
  EXPECT_EQ(payload["task_name"], name);
  EXPECT_EQ(payload["enabled"], false);
  EXPECT_EQ(payload["weekday_mask"], 1);
}

// Each local refusal is thrown as a ProtocolError before PowerShell starts; only a nonzero exit
// from the script becomes TASK_REFUSED, and by then the script has run.
TEST_F(WindowsTask, RefusalsNameTheirCauseAndOnlyWindowsRefusalsRunTheScript) {
  // A copy outside the versions layout is refused as not being the installed app.
  fs::path other = dir_ / "arvendo.exe";
  write_text_file(other, "copy");
  const std::string upper = "ArvendoTest_" + std::string(32, 'A');
  const std::string good = "ArvendoTest_" + std::string(32, 'a');
  struct Case {
    Json entry;
    fs::path exe;
    std::optional<std::string> test_name;
    std::string message;
  };
  // A test name is accepted only as ArvendoTest_ plus 32 lowercase characters on a disabled entry;
  // uppercase letters, one extra character or an enabled entry are each refused, and empty days
  // make the entry invalid.
  const Case cases[] = {
      {entry("QSD", true), other, std::nullopt, NEEDS_INSTALLED_APP},
      {entry("QSD", true, Json::array()), exe_, std::nullopt, INVALID_ENTRY},
      {entry("QSD", false), exe_, upper, TEST_TASK_NOT_ISOLATED},
      {entry("QSD", false), exe_, good + "0", TEST_TASK_NOT_ISOLATED},
      {entry("QSD", true), exe_, good, TEST_TASK_NOT_ISOLATED},
  };
  for (const auto& c : cases) {
    try {
      sync_windows_schedule(c.entry, c.exe, c.test_name);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_FALSE(ran()) << c.message;
  }
  // A missing exe surfaces as a filesystem error, not a ProtocolError.
  EXPECT_THROW(sync_windows_schedule(entry("QSD", true), dir_ / "missing/Arvendo.exe"), fs::filesystem_error);

  // The fake writes to stderr and exits with 1.
  fake({.err = "Acesso negado\n", .exit = 1});
  try {
    sync_windows_schedule(entry("QSD", true), exe_);
    ADD_FAILURE() << "a refusal by Windows passed";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(std::string(error.what()), TASK_REFUSED);
  }
  EXPECT_TRUE(ran());
}

TEST_F(WindowsTask, PowerShellStillRunningAfterTheLimitIsEnded) {
  // The fake sleeps 30 s against a 300 ms limit, so the call has to end by throwing
  // PowerShellTimeout.
  fake({.sleep_ms = 30000});
  EXPECT_THROW(sync_windows_schedule(entry("QSD", true), exe_, std::nullopt, std::chrono::milliseconds(300)),
               PowerShellTimeout);
}

TEST_F(WindowsTask, OutsideInstalledModeNothingIsReadOrRegistered) {
  fs::create_directories(dir_ / "local/Arvendo");
  write_text_file(dir_ / "local/Arvendo/schedules.json", "[]");  // would fail any load
  ScheduleStore store(dir_ / "local/Arvendo");
  // The test binary does not run from an installed layout, so the store is not loaded and no
  // script runs.
  EXPECT_NO_THROW(sync_installed_schedules(store));
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace arvendo::scheduling
