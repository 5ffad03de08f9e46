#pragma once
// ISO 8601 instants. Readers insist on a UTC offset ("Z" counts as +00:00);
// the agent writes UTC with +00:00, except where a caller asks for another offset.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace arvendo {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant utc_now();

// Reads YYYY-MM-DD[T| ]HH:MM[:SS[.fraction]] followed by Z or +HH:MM[:SS[.ffffff]]
// (also without the colon). nullopt for anything else, a text without an
// offset included. The result is the same instant.
std::optional<Instant> parse_iso8601(std::string_view text);

// 2026-12-16T11:34:14+00:00, with .ffffff only when the microseconds are not 0.
// `offset_minutes` writes the local reading at that offset (for example -180).
std::string format_iso8601(Instant instant, int offset_minutes = 0);

// Seconds since the epoch as a floating-point number (for JSON numbers).
double epoch_seconds(Instant instant);
Instant from_epoch_seconds(double seconds);

// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete HTTP date forms.
std::optional<Instant> parse_http_date(std::string_view text);

}  // namespace arvendo
