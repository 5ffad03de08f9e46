/*
 * Reads allowed_tenants from the status answer and refuses it with the one UNCONFIRMED_TENANTS
 * error unless it is well formed, holds the working tenant, and lists more than one tenant only
 * for a master login.
 */
#include "protocol/access.h"

#include <algorithm>

#include "common/errors.h"
#include "protocol/wire.h"

namespace arvendo {

std::vector<std::string> authorized_tenants(const Json& access, const std::string& tenant) {
  auto refuse = [] { throw ProtocolError(UNCONFIRMED_TENANTS); };
  if (!access.is_object()) refuse();
  auto list = access.find("allowed_tenants");
  if (list == access.end() || !list->is_array() || list->empty()) refuse();
  std::vector<std::string> tenants;
  for (const auto& element : *list) {
    if (!element.is_string()) refuse();
    std::string code = element.get<std::string>();
    // A repeated code is refused, not merged.
    if (!is_tenant(code) || std::find(tenants.begin(), tenants.end(), code) != tenants.end()) refuse();
    tenants.push_back(code);
  }
  if (std::find(tenants.begin(), tenants.end(), tenant) == tenants.end()) refuse();
  auto master = access.find("is_master");
  // Anything but a literal true counts as not master.
  bool is_master = master != access.end() && master->is_boolean() && master->get<bool>();
  if (!is_master && tenants.size() != 1) refuse();
  return tenants;
}

}  // namespace arvendo
