/*
 * Validates weekly schedule entries, places their occurrences on the UTC-3 calendar and keeps one
 * entry per tenant in a JSON map file. occurrence validates first, so due_occurrence, next_run and
 * mark throw on an invalid entry before enabled is even read. Whether an occurrence is due depends
 * on the last_run and pending_at texts, which mark and queue_due write through save. Each save
 * reloads the file, merges one tenant's entry and rewrites the whole map.
 */
#include "scheduling/schedules.h"

#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/regex.h"
#include "protocol/wire.h"

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace arvendo::scheduling {
namespace {

// Adding this offset to a UTC instant gives the UTC-3 wall time; subtracting it converts back.
constexpr chr::minutes BRT_OFFSET{BRT_OFFSET_MINUTES};

const Regex& time_pattern() {
  // \d is any decimal digit, as the rule is written.
  static const Regex pattern(R"((?:[01]\d|2[0-3]):[0-5]\d)");
  return pattern;
}

// The value of one decimal digit code point. Unicode keeps each digit set as
// a contiguous run 0..9, so the value is the distance from the run's start.
int digit_value(utf8proc_int32_t code_point) {
  // Walks back while the previous code point is also a decimal digit. For '7' (U+0037) it stops at
  // '0' (U+0030), because U+002F is not a digit, giving 7. The modulo keeps the result in 0..9
  // where digit sets sit back to back.
  utf8proc_int32_t start = code_point;
  while (start > 0 && utf8proc_category(start - 1) == UTF8PROC_CATEGORY_ND) --start;
  return static_cast<int>((code_point - start) % 10);
}

// Hours and minutes of a validated time text.
std::pair<int, int> hours_minutes(const std::string& text) {
  std::vector<int> digits;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0, size = static_cast<utf8proc_ssize_t>(text.size());
  while (offset < size) {
    utf8proc_int32_t code_point = 0;
    // A negative count means an invalid sequence, which ends the scan.
    utf8proc_ssize_t read = utf8proc_iterate(bytes + offset, size - offset, &code_point);
    if (read <= 0) break;
    offset += read;
    if (code_point != ':') digits.push_back(digit_value(code_point));
  }
  // Anything but four digits is refused. For example, "09:30" gives 0, 9, 3, 0, which yields {9,
  // 30}.
  if (digits.size() != 4) throw ProtocolError(INVALID_ENTRY);
  return {digits[0] * 10 + digits[1], digits[2] * 10 + digits[3]};
}

// Compares as integers; validate has already limited days to distinct integers 0..6.
bool has_day(const Json& entry, int weekday) {
  for (const auto& day : entry["days"])
    if (day.get<long long>() == weekday) return true;
  return false;
}

// The text of an optional bookkeeping member; nothing when it is not a text.
std::optional<std::string> text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // An absent or non-text member gives nothing, which never equals an occurrence text.
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const Json& validate(const Json& entry) {
  auto refuse = [] { throw ProtocolError(INVALID_ENTRY); };
  if (!entry.is_object()) refuse();
  auto tenant = entry.find("tenant");
  if (tenant == entry.end() || !tenant->is_string() || !is_tenant(tenant->get<std::string>())) refuse();
  auto enabled = entry.find("enabled");
  if (enabled == entry.end() || !enabled->is_boolean()) refuse();
  auto time = entry.find("time");
  if (time == entry.end() || !time->is_string() || !time_pattern().full_match(time->get<std::string>())) refuse();
  auto days = entry.find("days");
  if (days == entry.end() || !days->is_array() || days->empty()) refuse();
  std::set<long long> seen;
  for (const auto& day : *days) {
    if (!day.is_number_integer()) refuse();  // booleans and fractions are not days
    long long value = day.get<long long>();
    // A repeated day fails because inserting it into the set a second time reports no insertion.
    if (value < 0 || value > 6 || !seen.insert(value).second) refuse();
  }
  return entry;
}

Instant occurrence(const Json& entry, Instant now) {
  validate(entry);
  auto [hours, minutes] = hours_minutes(entry["time"].get<std::string>());
  // Midnight of the UTC-3 day that contains now. The time is added on that local day and the
  // offset removed. For example, 23:30 on local day D is D+1 at 02:30 UTC.
  auto local_day = chr::floor<chr::days>(now + BRT_OFFSET);
  return Instant(local_day + chr::hours(hours) + chr::minutes(minutes) - BRT_OFFSET);
}

std::string occurrence_text(Instant instant) {
  return format_iso8601(chr::floor<chr::minutes>(instant), BRT_OFFSET_MINUTES);
}

int brt_weekday(Instant instant) {
  chr::weekday day{chr::floor<chr::days>(instant + BRT_OFFSET)};
  // ISO encoding runs from Monday 1 to Sunday 7; subtracting one gives 0 Monday to 6 Sunday.
  return static_cast<int>(day.iso_encoding()) - 1;
}

std::optional<Instant> due_occurrence(const Json& entry, Instant now) {
  Instant today = occurrence(entry, now);
  // Only a JSON true passes.
  if (entry["enabled"] != true) return std::nullopt;
  auto unused = [&](Instant instant) {
    return has_day(entry, brt_weekday(instant)) && text_member(entry, "last_run") != occurrence_text(instant);
  };
  // The window is half-open: from the occurrence up to, but not including, one hour later.
  auto in_window = [&](Instant instant) { return now >= instant && now < instant + chr::hours(1); };
  // A queued occurrence stays due after its hour has passed, until the UTC-3 day changes.
  bool queued = text_member(entry, "pending_at") == occurrence_text(today) && now >= today;
  if ((in_window(today) || queued) && unused(today)) return today;
  // An occurrence in the last hour of the day keeps its whole hour: the window
  // runs on past midnight into the next day.
  Instant yesterday = today - chr::days(1);
  // With a 23:30 entry and now at 00:10 local, today's 23:30 lies ahead. Yesterday's occurrence is
  // 40 minutes old, so it is due.
  if (in_window(yesterday) && unused(yesterday)) return yesterday;
  return std::nullopt;
}

bool due(const Json& entry, Instant now) { return due_occurrence(entry, now).has_value(); }

std::optional<Instant> next_run(const Json& entry, Instant now) {
  Instant today = occurrence(entry, now);
  if (entry["enabled"] != true) return std::nullopt;
  // Eight candidates. When the only chosen day is today and its time has passed, n = 7 gives the
  // same weekday next week.
  for (int n = 0; n <= 7; ++n) {
    Instant candidate = today + chr::days(n);
    if (candidate > now && has_day(entry, brt_weekday(candidate))) return candidate;
  }
  return std::nullopt;  // unreachable for a valid entry
}

ScheduleStore::ScheduleStore(fs::path root) : root_(std::move(root)) {}

Json ScheduleStore::load() const {
  fs::path file = path();
  // symlink_status treats a dangling link as an existing file, so it is read and fails instead of
  // counting as empty.
  if (!fs::exists(fs::symlink_status(file))) return Json::object();
  auto text = read_file(file, MAX_SCHEDULES_BYTES);
  if (!text) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    // When the read fails, an oversized file gets SCHEDULES_TOO_LARGE and any other failure
    // becomes an I/O error.
    if (!error && size > MAX_SCHEDULES_BYTES) throw ProtocolError(SCHEDULES_TOO_LARGE);
    throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  }
  std::optional<Json> map = parse_json(*text);
  if (!map || !map->is_object()) throw ProtocolError(INVALID_FILE);
  // Every key is checked before any entry, so a bad key reports INVALID_FILE even if an entry is
  // also invalid.
  for (auto it = map->begin(); it != map->end(); ++it)
    if (!is_tenant(it.key())) throw ProtocolError(INVALID_FILE);
  for (auto it = map->begin(); it != map->end(); ++it) {
    validate(it.value());
    if (it.value()["tenant"] != it.key()) throw ProtocolError(FOREIGN_ENTRY);
  }
  return *map;
}

void ScheduleStore::save(const Json& entry) const {
  validate(entry);
  // Loading first means an unreadable or invalid file throws here and is never overwritten.
  Json map = load();
  std::string tenant = entry["tenant"].get<std::string>();
  Json merged = map.contains(tenant) ? map[tenant] : Json::object();
  // The merge is shallow: members the entry lacks, such as last_run, keep their stored values.
  for (auto it = entry.begin(); it != entry.end(); ++it) merged[it.key()] = it.value();
  map[tenant] = merged;
  fs::create_directories(root_);
  write_json_file(path(), map, JSON_LINE);
}

void ScheduleStore::mark(const Json& entry, Instant now) const {
  Json used = entry;
  // When nothing is due, today's occurrence is recorded. The empty pending_at never matches an
  // occurrence text.
  used["last_run"] = occurrence_text(due_occurrence(entry, now).value_or(occurrence(entry, now)));
  used["pending_at"] = "";
  save(used);
}

void ScheduleStore::queue_due(Instant now) const {
  Json map = load();
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Json& entry = it.value();
    auto instant = due_occurrence(entry, now);
    if (!instant) continue;
    std::string text = occurrence_text(*instant);
    // An occurrence that is already queued is not written again.
    if (text_member(entry, "pending_at") == text) continue;
    Json queued = entry;
    queued["pending_at"] = text;
    save(queued);
  }
}

void ScheduleStore::cancel_due(Instant now) const {
  Json map = load();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (due(it.value(), now)) mark(it.value(), now);
}

}  // namespace arvendo::scheduling
