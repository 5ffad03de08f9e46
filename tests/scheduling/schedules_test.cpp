// Local schedules: entry rules, UTC-3 arithmetic whatever the computer's zone,
// and the store's merge and bookkeeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "platform/environment.h"
#include "scheduling/schedules.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::scheduling;

namespace {

// Parses an ISO 8601 text with its offset, throwing on bad text so a mistyped case fails loudly
// instead of comparing against an empty instant.
Instant at(const std::string& text) {
  auto instant = parse_iso8601(text);
  if (!instant) throw std::invalid_argument("bad instant in test: " + text);
  return *instant;
}

// Builds the four members a schedule entry needs, enabled for VORELIA unless told otherwise.
Json entry(const std::string& time, Json days, bool enabled = true, const std::string& tenant = "VORELIA") {
  return Json{{"tenant", tenant}, {"enabled", enabled}, {"time", time}, {"days", std::move(days)}};
}

// Returns the message of whatever f throws, or "(no error)", so an expected message never matches
// a call that did not throw.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets TZ for the scope: the schedule rules must not read the computer's zone.
class ZoneGuard {
 public:
  // tzset must follow each change of TZ for the C library's local-time functions to see the zone.
  explicit ZoneGuard(const char* zone) {
    old_ = environment_variable("TZ");
    set_environment("TZ", zone);
    tzset();
  }
  // Restores the saved TZ, or unsets it if there was none, and calls tzset again so later tests
  // see the computer's own zone.
  ~ZoneGuard() {
    if (old_)
      set_environment("TZ", *old_);
    else
      unset_environment("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(ScheduleEntry, Validation) {
  // Rejected: a time that is not two-digit HH:MM within 00:00 to 23:59 or has spaces; days that
  // are empty, outside 0 to 6, booleans, floats or repeated; an unknown tenant; a non-object
  // entry; a non-boolean enabled; a missing or numeric time; and days that are not an array.
  for (const Json& bad : {entry("24:00", {0}), entry("7:30", {0}), entry("07:60", {0}), entry("", {0}),
                          entry(" 07:30", {0}), entry("07:30", Json::array()), entry("07:30", {7}),
                          entry("07:30", {-1}), entry("07:30", {true}), entry("07:30", {1.0}),
                          entry("07:30", {2, 2}), entry("07:30", {0}, true, "OUTRO"), Json::array(),
                          Json{{"tenant", "QSD"}, {"enabled", 1}, {"time", "07:30"}, {"days", {0}}},
                          Json{{"tenant", "QSD"}, {"enabled", true}, {"days", {0}}},
                          Json{{"tenant", "QSD"}, {"enabled", true}, {"time", 730}, {"days", {0}}},
                          Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "07:30"}, {"days", "0"}}}) {
    EXPECT_EQ(failure_of([&] { validate(bad); }), INVALID_ENTRY) << bad.dump();
  }
  // Days in any order, disabled entries and extra members are all accepted.
  for (const Json& good : {entry("00:00", {0}), entry("23:59", {6, 0, 3}), entry("19:05", {0, 1, 2, 3, 4, 5, 6}),
                           Json{{"tenant", "ARVENDO3"}, {"enabled", false}, {"time", "05:00"}, {"days", {1}},
                                {"extra", "kept"}}}) {
    EXPECT_NO_THROW(validate(good)) << good.dump();
  }
}

TEST(ScheduleEntry, DigitsOfOtherScriptsCountAsTheirValue) {
  // "0" followed by ARABIC-INDIC DIGIT FIVE: \d matches any decimal digit.
  Json arabic = entry("0\xd9\xa5:00", {0});
  EXPECT_NO_THROW(validate(arabic));
  // The Arabic-Indic five counts as 5, so the entry reads as 05:00 and Monday's occurrence is
  // 05:00 UTC-3.
  EXPECT_EQ(occurrence_text(occurrence(arabic, at("2026-01-05T12:00:00-03:00"))), "2026-01-05T05:00:00-03:00");
}

// 2026-01-05 is a Monday; 2026-01-11 a Sunday.
TEST(ScheduleEntry, DueAcrossDayAndWeekBoundariesInAnyZone) {
  struct Case {
    const char* what;
    Json entry;
    const char* now;
    bool due;
  };
  // 2026-01-05 is a Monday and day 0, so weekdays run Monday 0 through Sunday 6.
  Json monday_five = entry("05:00", {0});
  // An occurrence is due from its instant up to but not including one hour later: for 05:00 that
  // is 05:00:00 through 05:59:59. 08:30Z and 17:30+09:00 are both 05:30 UTC-3. A last_run equal to
  // the occurrence blocks it; a queued pending_at keeps it due until the end of that UTC-3 day.
  std::vector<Case> cases = {
      {"a minute early", monday_five, "2026-01-05T04:59:00-03:00", false},
      {"at the instant", monday_five, "2026-01-05T05:00:00-03:00", true},
      {"last second of the hour", monday_five, "2026-01-05T05:59:59-03:00", true},
      {"the hour has passed", monday_five, "2026-01-05T06:00:00-03:00", false},
      {"the same instant in UTC", monday_five, "2026-01-05T08:30:00Z", true},
      {"the same instant at +09:00", monday_five, "2026-01-05T17:30:00+09:00", true},
      {"another weekday", monday_five, "2026-01-06T05:10:00-03:00", false},
      {"a week later", monday_five, "2026-01-12T05:10:00-03:00", true},
      {"disabled", entry("05:00", {0}, false), "2026-01-05T05:10:00-03:00", false},
      // 01:30 UTC on Tuesday is 22:30 on Monday in UTC-3.
      {"Monday night seen from Tuesday UTC", entry("22:00", {0}), "2026-01-06T01:30:00Z", true},
      {"Tuesday's entry is not yet due at Monday 22:30 UTC-3", entry("22:00", {1}), "2026-01-06T01:30:00Z", false},
      // Sunday 23:30 UTC-3 is Monday 02:30 UTC: still Sunday's occurrence.
      {"Sunday night across the week", entry("23:30", {6}), "2026-01-12T02:45:00Z", true},
      {"Sunday's hour runs on past midnight", entry("23:30", {6}), "2026-01-12T03:10:00Z", true},
      {"Sunday's hour has passed on Monday", entry("23:30", {6}), "2026-01-12T03:30:00Z", false},
      {"Monday 00:10 is not due on Sunday 23:59", entry("00:10", {0}), "2026-01-12T02:59:00Z", false},
      {"Monday 00:10 just after midnight", entry("00:10", {0}), "2026-01-12T03:15:00Z", true},
      {"already run", [] {
         Json e = entry("05:00", {0});
         e["last_run"] = "2026-01-05T05:00:00-03:00";
         return e;
       }(), "2026-01-05T05:30:00-03:00", false},
      {"last week's run does not count", [] {
         Json e = entry("05:00", {0});
         e["last_run"] = "2025-12-29T05:00:00-03:00";
         return e;
       }(), "2026-01-05T05:30:00-03:00", true},
      {"queued occurrence caught up later that day", [] {
         Json e = entry("05:00", {0});
         e["pending_at"] = "2026-01-05T05:00:00-03:00";
         return e;
       }(), "2026-01-05T23:59:00-03:00", true},
      {"queued occurrence gone after midnight", [] {
         Json e = entry("05:00", {0, 1});
         e["pending_at"] = "2026-01-05T05:00:00-03:00";
         return e;
       }(), "2026-01-06T00:01:00-03:00", false},
  };
  // POSIX TZ strings invert the sign: "<+14>-14" is UTC+14, "<-11>11" is UTC-11 and "<-03>3" is
  // UTC-3. Identical answers in each zone show the rules use a fixed UTC-3.
  for (const char* zone : {"UTC0", "<+14>-14", "<-11>11", "<+0530>-5:30", "<-03>3"}) {
    ZoneGuard guard(zone);
    for (const Case& c : cases) EXPECT_EQ(due(c.entry, at(c.now)), c.due) << c.what << " (TZ " << zone << ")";
    // Tuesday 01:30 UTC is Monday 22:30 UTC-3, so the occurrence found is Monday's 22:00.
    EXPECT_EQ(occurrence_text(occurrence(entry("22:00", {0}), at("2026-01-06T01:30:00Z"))),
              "2026-01-05T22:00:00-03:00")
        << zone;
  }
}

// The hour after an occurrence late in the evening reaches into the next
// UTC-3 day; what is marked as run is that evening's occurrence, never the
// next day's.
TEST(ScheduleEntry, TheLastHourOfTheDayKeepsItsWholeWindow) {
  struct Case {
    const char* now;
    bool due;
  };
  // Sunday 23:30 stays due until Monday 00:29:59 UTC-3; 00:31 is outside, and Monday 23:45 has no
  // occurrence because Monday is not chosen.
  Json sunday = entry("23:30", {6});
  Json every_day = entry("23:59", {0, 1, 2, 3, 4, 5, 6});
  for (const char* zone : {"UTC0", "<+14>-14", "<-11>11", "<+0530>-5:30", "<-03>3"}) {
    ZoneGuard guard(zone);
    for (const Case& c : std::vector<Case>{{"2026-01-11T23:29:59-03:00", false},
                                           {"2026-01-11T23:45:00-03:00", true},
                                           {"2026-01-12T00:10:00-03:00", true},
                                           {"2026-01-12T00:29:59-03:00", true},
                                           {"2026-01-12T00:31:00-03:00", false},
                                           {"2026-01-12T23:45:00-03:00", false}}) {  // Monday is not chosen
      EXPECT_EQ(due(sunday, at(c.now)), c.due) << c.now << " (TZ " << zone << ")";
    }
    // Just after midnight, the due occurrence is still Sunday evening's.
    EXPECT_EQ(occurrence_text(due_occurrence(sunday, at("2026-01-12T00:10:00-03:00")).value()),
              "2026-01-11T23:30:00-03:00")
        << zone;
    // A daily 23:59 is due through 00:58:59 the next day and not at 00:59:00.
    for (const Case& c : std::vector<Case>{{"2026-01-05T23:59:00-03:00", true},
                                           {"2026-01-06T00:58:59-03:00", true},
                                           {"2026-01-06T00:59:00-03:00", false}}) {
      EXPECT_EQ(due(every_day, at(c.now)), c.due) << c.now << " (TZ " << zone << ")";
    }
    // Monday's 23:59 marked as run blocks Tuesday 00:30, still Monday's window, but not Tuesday's
    // own 23:59.
    Json ran = every_day;
    ran["last_run"] = "2026-01-05T23:59:00-03:00";
    EXPECT_FALSE(due(ran, at("2026-01-06T00:30:00-03:00"))) << zone;
    EXPECT_TRUE(due(ran, at("2026-01-06T23:59:30-03:00"))) << zone;
  }
}

TEST(ScheduleEntry, NextRun) {
  Json monday = entry("05:00", {0});
  struct Case {
    Json entry;
    const char* now;
    std::optional<std::string> next;
  };
  // The next run is strictly after now, so at 05:00 exactly it is a week later. 2026-01-12T00:30Z
  // is Sunday 21:30 UTC-3, so Sunday's 22:00 is that same evening. Disabled entries have none.
  for (const Case& c : std::vector<Case>{
           {monday, "2026-01-05T06:00:00-03:00", "2026-01-12T05:00:00-03:00"},
           {monday, "2026-01-05T04:00:00-03:00", "2026-01-05T05:00:00-03:00"},
           {monday, "2026-01-05T05:00:00-03:00", "2026-01-12T05:00:00-03:00"},  // strictly after now
           {entry("05:00", {0, 1, 2, 3, 4, 5, 6}), "2026-01-07T06:00:00-03:00", "2026-01-08T05:00:00-03:00"},
           {entry("22:00", {6}), "2026-01-12T00:30:00Z", "2026-01-11T22:00:00-03:00"},
           {entry("05:00", {0}, false), "2026-01-05T04:00:00-03:00", std::nullopt},
       }) {
    // A far zone, UTC+14, shows next_run ignores the computer's clock zone.
    ZoneGuard guard("<+14>-14");
    auto next = next_run(c.entry, at(c.now));
    EXPECT_EQ(next ? std::optional<std::string>(occurrence_text(*next)) : std::nullopt, c.next) << c.now;
  }
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh directory under the system temp folder; TearDown removes its parent.
    root_ = fs::temp_directory_path() / ("arvendo-schedules-" + new_request_id()) / "Arvendo";
  }
  void TearDown() override { fs::remove_all(root_.parent_path()); }
  // Raw file text, or "(none)" when the file is missing.
  std::string file() const { return read_file(root_ / "schedules.json").value_or("(none)"); }

  fs::path root_;
};

TEST_F(Store, MissingFileIsEmptyAndSaveMergesKeepingOrderAndBookkeeping) {
  ScheduleStore store(root_);
  // Loading a missing file yields an empty object and creates nothing on disk.
  EXPECT_EQ(store.load(), Json::object());
  EXPECT_FALSE(fs::exists(root_));

  Json qsd = entry("05:00", {0}, true, "QSD");
  qsd["note"] = "caf\xc3\xa9";
  store.save(qsd);
  store.save(entry("06:00", {1, 2}, false, "VORELIA"));
  // Marking at 05:20 records the occurrence, 05:00, as last_run rather than the marking time, and
  // sets pending_at to an empty string.
  store.mark(store.load()["QSD"], at("2026-01-05T05:20:00-03:00"));
  EXPECT_EQ(file(),
            R"({"QSD": {"tenant": "QSD", "enabled": true, "time": "05:00", "days": [0], "note": "caf\u00e9", )"
            R"("last_run": "2026-01-05T05:00:00-03:00", "pending_at": ""}, )"
            R"("VORELIA": {"tenant": "VORELIA", "enabled": false, "time": "06:00", "days": [1, 2]}})");

  // The dialog saves four members: the bookkeeping and the member order stay.
  store.save(entry("07:15", {3}, true, "QSD"));
  // Saving the four dialog members for QSD kept note, last_run and pending_at, and QSD stays the
  // first key.
  Json stored = store.load()["QSD"];
  EXPECT_EQ(stored, (Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "07:15"}, {"days", {3}},
                          {"note", "caf\xc3\xa9"}, {"last_run", "2026-01-05T05:00:00-03:00"}, {"pending_at", ""}}));
  EXPECT_EQ(store.load().begin().key(), "QSD");
  // No schedules.tmp is left behind after the saves.
  EXPECT_FALSE(fs::exists(root_ / "schedules.tmp"));

  // An invalid entry is refused before anything is written.
  EXPECT_EQ(failure_of([&] { store.save(entry("25:00", {0})); }), INVALID_ENTRY);
}

TEST_F(Store, QueuedOccurrenceLastsTheDayUntilMarked) {
  ScheduleStore store(root_);
  store.save(entry("05:00", {0, 1}));
  auto due_now = [&](const char* now) { return due(store.load()["VORELIA"], at(now)); };

  // Before 05:00 nothing is queued; at 05:10 pending_at is set to the occurrence, and the entry
  // stays due all Monday but not at Tuesday 14:00.
  store.queue_due(at("2026-01-05T04:59:00-03:00"));
  EXPECT_FALSE(store.load()["VORELIA"].contains("pending_at"));
  store.queue_due(at("2026-01-05T05:10:00-03:00"));
  EXPECT_EQ(store.load()["VORELIA"]["pending_at"], "2026-01-05T05:00:00-03:00");
  EXPECT_TRUE(due_now("2026-01-05T14:00:00-03:00"));
  EXPECT_FALSE(due_now("2026-01-06T14:00:00-03:00")) << "the next day";

  // Marking stores the queued occurrence as last_run and empties pending_at, so Monday is done
  // while Tuesday's 05:00 is a new occurrence.
  store.mark(store.load()["VORELIA"], at("2026-01-05T14:00:00-03:00"));
  EXPECT_EQ(store.load()["VORELIA"]["last_run"], "2026-01-05T05:00:00-03:00");
  EXPECT_EQ(store.load()["VORELIA"]["pending_at"], "");
  EXPECT_FALSE(due_now("2026-01-05T14:00:00-03:00"));
  EXPECT_FALSE(due_now("2026-01-05T05:30:00-03:00"));
  EXPECT_TRUE(due_now("2026-01-06T05:30:00-03:00")) << "Tuesday's occurrence is a new one";

  // A queue_due past the hour, with nothing queued, remembers nothing.
  std::string before = file();
  // At 07:00 Tuesday the hour has passed and nothing is queued, so the file is left byte for byte
  // as it was.
  store.queue_due(at("2026-01-06T07:00:00-03:00"));
  EXPECT_EQ(file(), before);
}

TEST_F(Store, CancelDueUsesUpOnlyTheDueOccurrences) {
  ScheduleStore store(root_);
  store.save(entry("05:00", {0}, true, "VORELIA"));
  store.save(entry("05:30", {0}, true, "QSD"));
  store.save(entry("09:00", {0}, true, "ARVENDO3"));
  // At 05:45 the 05:00 and 05:30 entries are within their hour and are marked as run; the 09:00
  // entry is untouched and still due later.
  store.cancel_due(at("2026-01-05T05:45:00-03:00"));
  Json map = store.load();
  EXPECT_EQ(map["VORELIA"]["last_run"], "2026-01-05T05:00:00-03:00");
  EXPECT_EQ(map["QSD"]["last_run"], "2026-01-05T05:30:00-03:00");
  EXPECT_FALSE(map["ARVENDO3"].contains("last_run"));
  EXPECT_FALSE(due(map["VORELIA"], at("2026-01-05T05:50:00-03:00")));
  EXPECT_TRUE(due(map["ARVENDO3"], at("2026-01-05T09:05:00-03:00")));
}

TEST_F(Store, AfterMidnightTheEveningOccurrenceIsQueuedAndMarked) {
  ScheduleStore store(root_);
  store.save(entry("23:30", {6, 0}));  // Sunday and Monday
  // Queued at Monday 00:10, the occurrence taken is Sunday's 23:30, and marking records that same
  // occurrence.
  store.queue_due(at("2026-01-12T00:10:00-03:00"));
  EXPECT_EQ(store.load()["VORELIA"]["pending_at"], "2026-01-11T23:30:00-03:00");
  store.mark(store.load()["VORELIA"], at("2026-01-12T00:10:00-03:00"));
  EXPECT_EQ(store.load()["VORELIA"]["last_run"], "2026-01-11T23:30:00-03:00");
  EXPECT_FALSE(due(store.load()["VORELIA"], at("2026-01-12T00:20:00-03:00")));
  EXPECT_TRUE(due(store.load()["VORELIA"], at("2026-01-12T23:40:00-03:00"))) << "Monday's own occurrence";

  store.save(entry("23:30", {0}, true, "QSD"));
  // Cancelled at Tuesday 00:05, Monday's 23:30 is the one used up.
  store.cancel_due(at("2026-01-13T00:05:00-03:00"));
  EXPECT_EQ(store.load()["QSD"]["last_run"], "2026-01-12T23:30:00-03:00");
}

TEST_F(Store, AnOversizedFileIsRefusedAndKept) {
  ScheduleStore store(root_);
  store.save(entry("05:00", {0}));
  Json map = store.load();
  // A note of MAX_SCHEDULES_BYTES characters alone pushes the file past the limit.
  map["VORELIA"]["note"] = std::string(MAX_SCHEDULES_BYTES, 'x');
  write_text_file(root_ / "schedules.json", dump_json(map));
  const std::string before = file();
  // Load, save and queue_due all refuse with SCHEDULES_TOO_LARGE, and the file keeps its text.
  EXPECT_EQ(failure_of([&] { store.load(); }), SCHEDULES_TOO_LARGE);
  EXPECT_EQ(failure_of([&] { store.save(entry("06:00", {1}, true, "QSD")); }), SCHEDULES_TOO_LARGE);
  EXPECT_EQ(failure_of([&] { store.queue_due(at("2026-01-05T05:10:00-03:00")); }), SCHEDULES_TOO_LARGE);
  EXPECT_EQ(file(), before);
}

TEST_F(Store, DamagedFilesFailEveryOperationAndStayUntouched) {
  ScheduleStore store(root_);
  fs::create_directories(root_);
  struct Case {
    std::string content;
    std::string message;
  };
  // A non-object, text that is not JSON, or an unknown tenant key give INVALID_FILE; a key naming
  // another entry's tenant gives FOREIGN_ENTRY; a malformed entry gives INVALID_ENTRY.
  for (const Case& c : std::vector<Case>{
           {R"([{"tenant": "QSD"}])", INVALID_FILE},
           {"not json", INVALID_FILE},
           {R"({"OUTRO": {"tenant": "OUTRO", "enabled": true, "time": "05:00", "days": [0]}})", INVALID_FILE},
           {R"({"QSD": {"tenant": "VORELIA", "enabled": true, "time": "05:00", "days": [0]}})", FOREIGN_ENTRY},
           {R"({"QSD": {"tenant": "QSD", "enabled": true, "time": "5:00", "days": [0]}})", INVALID_ENTRY},
       }) {
    write_text_file(root_ / "schedules.json", c.content);
    Instant now = at("2026-01-05T05:10:00-03:00");
    // Every operation fails with the same message, and the damaged text is never rewritten.
    EXPECT_EQ(failure_of([&] { store.load(); }), c.message) << c.content;
    EXPECT_EQ(failure_of([&] { store.save(entry("05:00", {0}, true, "QSD")); }), c.message) << c.content;
    EXPECT_EQ(failure_of([&] { store.queue_due(now); }), c.message) << c.content;
    EXPECT_EQ(failure_of([&] { store.cancel_due(now); }), c.message) << c.content;
    EXPECT_EQ(file(), c.content);
  }
}
