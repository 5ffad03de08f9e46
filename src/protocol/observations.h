#pragma once
// Second-copy observations: what the portal's list of open bills showed for a
// segunda-via job, validated before it is sent to the matrix.
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/time.h"

namespace arvendo {

inline constexpr std::string_view OBSERVATION_SOURCE = "equatorial_segunda_via";
inline constexpr size_t MAX_OBSERVATION_ROWS = 120;
inline constexpr size_t MAX_OBSERVATION_BYTES = 32000;
inline constexpr std::string_view EVIDENCE_INVOICE_ROWS = "invoice_rows";
inline constexpr std::string_view EVIDENCE_PORTAL_EMPTY = "portal_empty_message";
inline constexpr std::string_view EVIDENCE_PARTIAL_PAGE = "partial_page";

// Returns the normalised snapshot (keys in the order received, observed_at as
// UTC with +00:00, rows copied) or throws ProtocolError.
Json validate_observation(const Json& value, const Json& evidence, Instant now = utc_now());

// Which of two validated snapshots stands; nothing when neither does.
std::optional<Json> effective_observation(const std::optional<Json>& previous, const Json& candidate);

}  // namespace arvendo
