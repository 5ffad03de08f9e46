/*
 * Reads, sets and removes this process's environment variables through the C library, copying each
 * name and value into a null-terminated string first. Setting and removing reject an empty name,
 * or one holding '=', with invalid_argument before the environment is touched.
 */
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/environment.h"

namespace arvendo {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) throw std::invalid_argument("environment: bad name");
  // The final 1 replaces an existing value instead of keeping it.
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(), "setenv");
}

void unset_environment(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) throw std::invalid_argument("environment: bad name");
  if (unsetenv(std::string(name).c_str()) != 0) throw std::system_error(errno, std::generic_category(), "unsetenv");
}

}  // namespace arvendo
