#pragma once
// Local weekly schedules: one entry per tenant in schedules.json in the data
// root, evaluated in UTC-3 (fixed offset, no daylight saving) whatever the
// computer's own time zone is.
//
// An entry is a JSON object: tenant, enabled, time ("HH:MM" in UTC-3), days
// (0 Monday .. 6 Sunday), and the bookkeeping texts last_run (the occurrence
// last started or cancelled) and pending_at (an occurrence that fell due and
// has not started yet). Other members are kept as they are.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace arvendo::scheduling {

// UTC-3 in minutes east of UTC.
inline constexpr int BRT_OFFSET_MINUTES = -180;

inline constexpr const char* INVALID_ENTRY = "Informe horario valido e ao menos um dia para o contratante.";
inline constexpr const char* INVALID_FILE = "Agenda local invalida.";
inline constexpr const char* FOREIGN_ENTRY = "Agenda pertence a outro contratante.";
inline constexpr const char* SCHEDULES_FILE = "schedules.json";
// Three small entries fit in a few hundred bytes; the window reads the file
// every 5 seconds, so a runaway file is refused, never read whole.
inline constexpr size_t MAX_SCHEDULES_BYTES = 1048576;
inline constexpr const char* SCHEDULES_TOO_LARGE = "Agenda local excede o tamanho permitido.";

// The entry itself, or ProtocolError INVALID_ENTRY.
const Json& validate(const Json& entry);

// The entry's instant on the UTC-3 calendar day of `now` (validates first).
Instant occurrence(const Json& entry, Instant now);
// An occurrence as stored: YYYY-MM-DDTHH:MM:00-03:00.
std::string occurrence_text(Instant instant);
// Weekday of an instant on the UTC-3 calendar: 0 Monday .. 6 Sunday.
int brt_weekday(Instant instant);

// The occurrence that is due at `now`, if any: today's (UTC-3) when `now` is
// within the hour after it, or later the same day when it was queued; or
// yesterday's when its hour reaches past midnight (a 23:30 entry is still due
// at 00:10). The occurrence's weekday must be chosen, the entry enabled, and
// that occurrence not already run.
std::optional<Instant> due_occurrence(const Json& entry, Instant now);
// True when the entry should start a batch at `now`.
bool due(const Json& entry, Instant now);

// The next instant after `now` at which the entry runs; nothing when disabled.
std::optional<Instant> next_run(const Json& entry, Instant now);

// schedules.json in `root`. No lock: every writer is the window's UI thread,
// and each write replaces the whole file at once.
class ScheduleStore {
 public:
  explicit ScheduleStore(std::filesystem::path root);

  // Tenant code -> entry, in file order. Empty without a file; a file over
  // MAX_SCHEDULES_BYTES is refused with SCHEDULES_TOO_LARGE.
  Json load() const;
  // Lays the entry's members over the stored entry of its tenant and writes
  // the whole map.
  void save(const Json& entry) const;
  // The occurrence due at `now` (else today's) is used up: last_run set,
  // pending_at emptied.
  void mark(const Json& entry, Instant now) const;
  // Remembers every due occurrence (pending_at) for the rest of its day.
  void queue_due(Instant now) const;
  // Marks every due entry as run.
  void cancel_due(Instant now) const;

  std::filesystem::path path() const { return root_ / SCHEDULES_FILE; }

 private:
  std::filesystem::path root_;
};

}  // namespace arvendo::scheduling
