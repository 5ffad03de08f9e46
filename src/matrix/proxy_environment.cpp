/*
 * Outside Windows, the user's settings are the standard proxy variables; an empty result becomes
 * nullopt.
 */
#include "matrix/proxy.h"
#include "platform/environment.h"

namespace arvendo {

std::optional<std::string> system_proxy(const std::string& url) {
  std::string proxy = proxy_from_variables(url_host(url), [](const char* name) { return environment_variable(name); });
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

}  // namespace arvendo
