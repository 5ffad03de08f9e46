#include "scheduling/windows_task.h"

#include "chrome/setup.h"
#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/process.h"
#include "scheduling/windows_task_ps1.h"
#include "updates/powershell.h"

namespace fs = std::filesystem;

namespace arvendo::scheduling {

int weekday_mask(const Json& days) {
  int mask = 0;
  for (const auto& day : days) mask |= 1 << ((day.get<int>() + 1) % 7);
  return mask;
}

Json schedule_payload(const Json& entry, const fs::path& executable, const std::string& task_name) {
  Json payload = entry;
  // A time written with digits of another script is valid, but Windows reads
  // the trigger's start boundary in ASCII digits only: same value, ASCII form.
  payload["time"] = occurrence_text(occurrence(entry, utc_now())).substr(11, 5);
  payload["exe"] = utf8_from_path(executable);
  payload["weekday_mask"] = weekday_mask(entry["days"]);
  payload["task_name"] = task_name;
  return payload;
}

std::string_view schedule_script() { return WINDOWS_TASK_PS1; }

void sync_windows_schedule(const Json& entry, const std::optional<fs::path>& executable,
                           const std::optional<std::string>& test_name, std::chrono::milliseconds limit) {
  validate(entry);
  const fs::path real = fs::canonical(executable ? *executable : current_executable_path());  // must exist
  // A development run, or a copy under another name, registers nothing.
  if (utf8_from_path(real.filename()) != TASK_EXECUTABLE_NAME) throw ProtocolError(NEEDS_INSTALLED_APP);
  std::string task_name = "Arvendo_" + entry["tenant"].get<std::string>();
  if (test_name) {
    static const Regex test_task("ArvendoTest_[a-f0-9]{32}");
    if (!test_task.full_match(*test_name) || entry["enabled"] == true) throw ProtocolError(TEST_TASK_NOT_ISOLATED);
    task_name = *test_name;
  }
  Json payload = schedule_payload(entry, real, task_name);
  PowerShellResult result =
      run_powershell(schedule_script(), {{SCHEDULE_JSON_VARIABLE, dump_json(payload, JSON_LINE)}}, limit);
  // The script's own texts stay out of the user's view.
  if (result.exit_code != 0) throw ProtocolError(TASK_REFUSED);
}

void sync_installed_schedules(const ScheduleStore& store) {
  if (!installed_mode()) return;
  Json entries = store.load();
  for (const auto& [tenant, entry] : entries.items()) sync_windows_schedule(entry);
}

}  // namespace arvendo::scheduling
