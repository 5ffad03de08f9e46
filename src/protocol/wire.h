#pragma once
// Everything that crosses the boundary to the matrix is checked here before
// the agent acts on it. Every refusal is a ProtocolError with a user text.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/time.h"

namespace arvendo {

inline constexpr std::string_view API_PREFIX = "/oauth/local-agent";
inline constexpr std::array<std::string_view, 6> SCOPES = {"pdf:upload",    "queue:read",   "units:write",
                                                           "queue:execute", "sheets:import", "registry:refresh"};
inline constexpr long long MAX_PDF_BYTES = 26214400;  // 25 MiB
inline constexpr std::string_view ID_RE = "[A-Za-z0-9][A-Za-z0-9_-]{0,95}";
inline constexpr std::array<std::string_view, 3> TENANTS = {"VORELIA", "QSD", "ARVENDO3"};
inline constexpr std::string_view DEFAULT_TENANT = "VORELIA";

// The matrix origin: built in, or ARVENDO_MATRIX_ORIGIN in development builds.
std::string MATRIX_ORIGIN();

bool is_tenant(std::string_view value);

// Returns the value when it is a text matching ID_RE in full.
std::string identifier(const Json& value);

// An ISO 8601 instant with a UTC offset (trailing Z allowed), as UTC.
Instant timestamp(const Json& value);

// MATRIX_ORIGIN followed by a checked path that begins with `prefix`.
std::string matrix_url(std::string_view path, std::string_view prefix = "/");

class Authorization {
 public:
  static Authorization parse(const Json& data);
  // Fails when expired at `now`, then when `scope` is not granted.
  void require(std::string_view scope, Instant now = utc_now()) const;

  const std::string& device_id() const { return device_id_; }
  const std::string& tenant() const { return tenant_; }
  Instant expires_at() const { return expires_at_; }
  const std::set<std::string>& scopes() const { return scopes_; }
  const std::string& token() const { return token_; }

  // The printed form leaves the token out.
  std::string repr() const;

  Authorization(std::string device_id, std::string tenant, Instant expires_at, std::set<std::string> scopes,
                std::string token);

 private:
  std::string device_id_;
  std::string tenant_;
  Instant expires_at_;
  std::set<std::string> scopes_;
  std::string token_;
};

struct Holder {
  std::string name;
  std::string document;
  std::string birth_date;
  Json to_json() const { return Json{{"name", name}, {"document", document}, {"birth_date", birth_date}}; }
};

class Lease {
 public:
  static Lease parse(const Json& data, const Authorization& authorization);
  // lease_id, job_id, fence, in this order.
  Json receipt() const;

  const std::string& lease_id() const { return lease_id_; }
  const std::string& job_id() const { return job_id_; }
  const std::string& tenant() const { return tenant_; }
  const std::string& uc() const { return uc_; }
  const std::string& mode() const { return mode_; }
  Instant expires_at() const { return expires_at_; }
  long long fence() const { return fence_; }
  const Holder& holder() const { return holder_; }
  const std::string& competence() const { return competence_; }
  int history_count() const { return history_count_; }

  // The printed form leaves the holder out.
  std::string repr() const;

  Lease() = default;
  Lease(std::string lease_id, std::string job_id, std::string tenant, std::string uc, std::string mode,
        Instant expires_at, long long fence, Holder holder, std::string competence = "", int history_count = 1);

 private:
  std::string lease_id_, job_id_, tenant_, uc_, mode_;
  Instant expires_at_{};
  long long fence_ = 0;
  Holder holder_;
  std::string competence_;
  int history_count_ = 1;
};

}  // namespace arvendo
