#pragma once
// The tenants a login may work for, as the matrix's status answer (GET /me)
// states them. Shared by the window's queue refresh and the batch worker.
#include <string>
#include <vector>

#include "common/json.h"

namespace arvendo {

inline constexpr const char* UNCONFIRMED_TENANTS = "A matriz nao confirmou os contratantes deste login.";

// The answer's allowed_tenants in the matrix's order, or ProtocolError
// UNCONFIRMED_TENANTS unless: a non-empty list of distinct tenant codes that
// holds `tenant`, and either is_master is exactly true or the list has one
// element.
std::vector<std::string> authorized_tenants(const Json& access, const std::string& tenant);

}  // namespace arvendo
