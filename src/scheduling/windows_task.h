#pragma once
// Each schedule entry mirrored as a weekly Windows scheduled task of the
// current user, Arvendo_<tenant>, that starts the installed executable with
// --scheduled --tenant <tenant>. The task is written through the Task
// Scheduler service by a script in Windows PowerShell (windows_task.ps1),
// which reads back what Windows stored. Tasks are created or updated, never
// deleted: a disabled entry is a disabled task.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "scheduling/schedules.h"

namespace arvendo::scheduling {

inline constexpr const char* NEEDS_INSTALLED_APP = "Agendamento do Windows requer o aplicativo instalado.";
inline constexpr const char* TEST_TASK_NOT_ISOLATED = "Agenda de teste deve ser isolada e desativada.";
inline constexpr const char* TASK_REFUSED = "O Windows nao aceitou a agenda. Configuracao anterior preservada.";
inline constexpr const char* TASK_EXECUTABLE_NAME = "Arvendo.exe";
inline constexpr const char* SCHEDULE_JSON_VARIABLE = "ARVENDO_SCHEDULE_JSON";

// Task Scheduler day bits of the entry's days (0 Monday .. 6 Sunday):
// Sunday 1, Monday 2, ... Saturday 64.
int weekday_mask(const Json& days);

// The script's input: every member of the entry (its time in ASCII digits),
// then exe, weekday_mask and task_name.
Json schedule_payload(const Json& entry, const std::filesystem::path& executable, const std::string& task_name);

std::string_view schedule_script();

// Registers one entry. `executable` defaults to the running executable; a
// test name (ArvendoTest_ and 32 lowercase hexadecimal digits) is only for
// disabled entries. ProtocolError for an invalid entry, an executable not
// named Arvendo.exe, a bad test name or a refusal by Windows; the
// file-system failure for a missing executable; PowerShellTimeout after
// `limit`.
void sync_windows_schedule(const Json& entry, const std::optional<std::filesystem::path>& executable = std::nullopt,
                           const std::optional<std::string>& test_name = std::nullopt,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));

// In installed mode, registers every stored entry in the store's order with
// the running executable (the first failure ends it); otherwise does nothing.
void sync_installed_schedules(const ScheduleStore& store);

}  // namespace arvendo::scheduling
