#pragma once
// The sites' routes. Each function registers one group on a server and keeps
// its state in the shared SimState.
#include <functional>
#include <string>

#include "server.h"

namespace arvendo::sim {

inline constexpr const char* API = "/oauth/local-agent";
inline const char* const TENANT_CODES[] = {"VORELIA", "QSD", "ARVENDO3"};
bool is_tenant_code(const std::string& value);

// The matrix API under /oauth/local-agent, the release files and /api/v1/health.
void register_matrix_routes(SimServer& server);
// The device verification page and the tenant panel pages.
void register_page_routes(SimServer& server);
// The admin API under /__admin. An empty token turns every admin call away.
void register_admin_routes(SimServer& server, std::string admin_token, std::function<void()> shutdown);
// The admin-token check and error mapping of every admin route.
SimServer::Handler admin_guard(std::string admin_token, SimServer::Handler handler);

// Shared by the verification page and the admin API; the state's mutex is held.
// Throws std::invalid_argument for bad options.
Json approve_login(SimState& state, Login& login, const Json& options);

// Sets the release manifest from {"manifest": {...}} (signed as given, with
// sha256 and size filled from the package when absent), {"payload": "text"}
// (signed as given) or {"envelope": {...}} (served as given). The state's
// mutex is held. Throws std::invalid_argument.
void set_release(SimState& state, const Json& spec);

// Text made safe to place inside HTML (content and attribute values).
std::string escape_html(const std::string& text);

}  // namespace arvendo::sim
