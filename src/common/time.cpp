/*
 * Reads and writes instants at microsecond resolution. Both ISO 8601 readers run on Cursor, a
 * position in a string_view whose readers advance only on success. Each parse is therefore a
 * straight run of eat and digits calls that returns nullopt at the first mismatch and requires the
 * text to end right after the offset. Local fields become a sys_time, and the offset is subtracted
 * to reach UTC; formatting adds the offset before splitting into fields. HTTP dates are matched
 * with sscanf against three layouts tried in turn.
 */
#include "common/time.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace arvendo {
namespace chr = std::chrono;

// time_point_cast truncates the clock's native precision toward zero to whole microseconds.
Instant utc_now() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

namespace {

struct Cursor {
  std::string_view text;
  size_t pos = 0;
  bool done() const { return pos >= text.size(); }
  // Returning '\0' at the end lets eat fail there without its own bounds check.
  char peek() const { return done() ? '\0' : text[pos]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  // Exactly `count` ASCII digits.
  std::optional<int> digits(size_t count) {
    // Both the length check and the digit check return before `pos` moves, so a failed read
    // consumes nothing. For example, digits(2) on "7:" fails and leaves `pos` unchanged.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  }
  // 1 to 9 digits of a fraction, as microseconds (truncated).
  std::optional<int> fraction() {
    size_t start = pos;
    int micros = 0;
    size_t n = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(peek()))) {
      // Only the first six digits count and later ones are dropped, so ".1234567" gives 123456.
      // Padding then turns ".5" into 500000.
      if (n < 6) micros = micros * 10 + (peek() - '0');
      ++n;
      ++pos;
    }
    // Ten or more digits, or none, restore `pos` and fail.
    if (n == 0 || n > 9) {
      pos = start;
      return std::nullopt;
    }
    for (size_t i = n; i < 6; ++i) micros *= 10;
    return micros;
  }
};

// HH[:]MM[[:]SS[.ffffff]] after the sign; returns signed microseconds.
std::optional<long long> parse_offset(Cursor& c) {
  // A sign is required; a bare "0530" is not an offset.
  int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
  if (sign == 0) return std::nullopt;
  auto hh = c.digits(2);
  if (!hh) return std::nullopt;
  // A colon after the hours binds the seconds to a colon too. "+05:30:00" and "+053000" parse, but
  // "+05:3000" does not.
  bool colon = c.eat(':');
  auto mm = c.digits(2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  // For example, +05:30 gives (5·3600 + 30·60)·10⁶ = 19 800 000 000 µs.
  long long micros = (*hh * 3600LL + *mm * 60LL) * 1000000LL;
  // Any text after the minutes must be seconds or the parse fails; the caller checks done()
  // afterwards.
  if (!c.done()) {
    if (colon && !c.eat(':')) return std::nullopt;
    auto ss = c.digits(2);
    if (!ss || *ss > 59) return std::nullopt;
    micros += *ss * 1000000LL;
    if (c.eat('.')) {
      auto f = c.fraction();
      if (!f) return std::nullopt;
      micros += *f;
    }
  }
  return sign * micros;
}

}  // namespace

std::optional<Instant> parse_iso8601(std::string_view text) {
  Cursor c{text};
  auto year = c.digits(4);
  if (!year || !c.eat('-')) return std::nullopt;
  auto month = c.digits(2);
  if (!month || !c.eat('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;
  chr::year_month_day date{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                           chr::day{static_cast<unsigned>(*day)}};
  // ok() rejects impossible dates such as month 13 or 2023-02-29 before the time is read.
  if (!date.ok()) return std::nullopt;
  if (!c.eat('T') && !c.eat(' ')) return std::nullopt;  // a date alone has no offset either
  auto hour = c.digits(2);
  if (!hour || !c.eat(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute) return std::nullopt;
  int second = 0, micros = 0;
  if (c.eat(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    second = *s;
    // Only this fraction accepts a comma; the offset's fraction takes a dot only.
    if (c.eat('.') || c.eat(',')) {
      auto f = c.fraction();
      if (!f) return std::nullopt;
      micros = *f;
    }
  }
  // A leap second ":60" is rejected here.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  long long offset = 0;
  if (c.eat('Z')) {
    offset = 0;
  } else {
    auto parsed = parse_offset(c);
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  if (!c.done()) return std::nullopt;
  auto local = chr::sys_days(date) + chr::hours(*hour) + chr::minutes(*minute) + chr::seconds(second) +
               chr::microseconds(micros);
  // Subtracting the offset gives UTC. For example, 10:00+02:00 becomes 08:00Z, and a -03:00 offset
  // adds three hours.
  return Instant(chr::time_point_cast<chr::microseconds>(local) - chr::microseconds(offset));
}

std::string format_iso8601(Instant instant, int offset_minutes) {
  // For example, 12:00Z with -180 becomes local 09:00, written with "-03:00".
  auto local = instant + chr::minutes(offset_minutes);
  // floor, not truncation, keeps instants before 1970 on the right day, so the time of day is
  // never negative.
  auto days = chr::floor<chr::days>(local);
  chr::year_month_day date{days};
  chr::hh_mm_ss<chr::microseconds> tod{local - days};
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buffer, static_cast<size_t>(n));
  if (auto us = tod.subseconds().count(); us != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(us));
    out += buffer;
  }
  // The sign comes from offset_minutes alone, so -90 writes "-01:30" and 0 writes "+00:00".
  int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return out + buffer;
}

double epoch_seconds(Instant instant) {
  return static_cast<double>(instant.time_since_epoch().count()) / 1e6;
}

Instant from_epoch_seconds(double seconds) {
  // llround takes the nearest whole microsecond instead of truncating the product.
  return Instant(chr::microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

std::optional<Instant> parse_http_date(std::string_view text) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s(text);
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, consumed = 0;
  bool parsed = false;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hh, &mm, &ss, zone,
                  &consumed) == 8 &&
      static_cast<size_t>(consumed) == s.size() && std::strcmp(zone, "GMT") == 0) {
    parsed = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hh,
                         &mm, &ss, zone, &consumed) == 8 &&
             static_cast<size_t>(consumed) == s.size() && std::strcmp(zone, "GMT") == 0) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    year += year < 70 ? 2000 : 1900;
    parsed = true;
  } else if (std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm, &ss, &year,
                         &consumed) == 7 &&
             static_cast<size_t>(consumed) == s.size()) {
    // asctime: Sun Nov  6 08:49:37 1994
    parsed = true;
  }
  if (!parsed) return std::nullopt;
  unsigned month = 0;
  // Month names match exactly, case included, so "nov" leaves month 0 and fails below.
  for (unsigned i = 0; i < months.size(); ++i)
    if (std::strcmp(mon, months[i]) == 0) month = i + 1;
  chr::year_month_day date{chr::year{year}, chr::month{month}, chr::day{static_cast<unsigned>(day)}};
  // Unlike parse_iso8601, a second of 60 is accepted here; it rolls over into the next minute.
  if (month == 0 || !date.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return Instant(chr::sys_days(date) + chr::hours(hh) + chr::minutes(mm) + chr::seconds(ss));
}

}  // namespace arvendo
