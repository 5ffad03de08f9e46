#pragma once
// The contract between the job execution and the three kinds of collector:
// the callbacks it hands over, what a collector returns, and PortalResult, the
// classified end of a collection without a file.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "protocol/wire.h"

namespace arvendo {

inline constexpr std::string_view OUTCOME_DOWNLOADED = "downloaded";
inline constexpr std::string_view OUTCOME_NOT_AVAILABLE = "not_available";
inline constexpr std::string_view OUTCOME_TECHNICAL_FAILURE = "technical_failure";
inline constexpr std::string_view OUTCOME_CANCELLED = "cancelled";
inline constexpr std::string_view OUTCOME_PORTAL_UNAVAILABLE = "portal_unavailable";
inline constexpr std::string_view OUTCOME_SECURITY_CHALLENGE = "security_challenge";
inline constexpr std::string_view OUTCOME_REGISTRATION_MISMATCH = "registration_mismatch";
inline constexpr std::array<std::string_view, 7> OUTCOMES = {
    OUTCOME_DOWNLOADED,         OUTCOME_NOT_AVAILABLE,      OUTCOME_TECHNICAL_FAILURE,    OUTCOME_CANCELLED,
    OUTCOME_PORTAL_UNAVAILABLE, OUTCOME_SECURITY_CHALLENGE, OUTCOME_REGISTRATION_MISMATCH};

bool is_outcome(std::string_view value);

// Ends a collection with an outcome and a user message. Neither a value nor a
// runtime error: the job execution records it as the job's outcome and detail.
class PortalResult : public NamedError {
 public:
  PortalResult(std::string outcome, const std::string& message) : NamedError(message), outcome(std::move(outcome)) {}
  const char* class_name() const noexcept override { return "PortalResult"; }
  std::string outcome;
};

// Failures that concern one job only; a batch may go on to the next job.
inline const std::map<std::string, std::string>& ITEM_FAILURES() {
  static const std::map<std::string, std::string> failures = {
      {"uc_mismatch",
       "A UC cadastrada nao aparece na sessao do portal. Confira a correspondencia entre UC antiga e atual. "
       "Nenhuma fatura desta tarefa foi baixada."}};
  return failures;
}

struct ChromeCollectionResult {
  std::vector<std::filesystem::path> files;
  std::string outcome;  // downloaded, not_available or technical_failure
  bool session_closed = false;
  std::string failure_reason;  // a key of ITEM_FAILURES for technical_failure
};

inline constexpr const char* CANCELLED_BY_USER = "Coleta interrompida pelo usuario.";
inline constexpr const char* RENEWAL_NOT_CONFIRMED =
    "A matriz nao confirmou a renovacao da reserva. Nenhuma outra consulta sera iniciada.";

// Raises when the work must stop (stop requested, or the lease is lost).
using CheckCallback = std::function<void()>;
// Sends a second-copy observation for the current lease; returns the matrix's answer.
using ObserveCallback = std::function<Json(const Json& snapshot, const Json& evidence)>;
using StatusCallback = std::function<void(const std::string&)>;

using Paths = std::vector<std::filesystem::path>;
// manual(lease, folder, check): exactly one staged PDF inside folder.
using ManualCollector = std::function<Paths(const Lease&, const std::filesystem::path&, const CheckCallback&)>;
// chrome(lease, folder, check, observe, status).
using ChromeOutput = std::variant<ChromeCollectionResult, Paths>;
using ChromeCollector = std::function<ChromeOutput(const Lease&, const std::filesystem::path&, const CheckCallback&,
                                                   const ObserveCallback&, const StatusCallback&)>;

// The isolated-profile collector, as the job execution builds and runs it:
// (lease, work folder, profile folder, check, observe, status) -> PDFs.
using DefaultCollector =
    std::function<Paths(const Lease&, const std::filesystem::path& folder, const std::filesystem::path& profile,
                        const CheckCallback&, const ObserveCallback&, const StatusCallback&)>;

}  // namespace arvendo
