#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/environment.h"

namespace arvendo {

std::optional<std::string> get_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment(const std::string& name, const std::string& value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0) throw std::system_error(errno, std::generic_category(), "setenv");
}

void unset_environment(const std::string& name) {
  if (unsetenv(name.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "unsetenv");
}

}  // namespace arvendo
