#pragma once
// The process's own environment variables, in UTF-8, as a program and the
// children it starts see them (std::getenv included).
#include <optional>
#include <string>

namespace arvendo {

// nullopt when unset.
std::optional<std::string> get_environment(const std::string& name);
// Sets (or replaces) a variable. On Windows an empty value removes it.
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

}  // namespace arvendo
