#pragma once
// Environment variables as UTF-8 text (Windows keeps them in UTF-16, and the
// C runtime's getenv would hand them over in the ANSI code page).
#include <optional>
#include <string>
#include <string_view>

namespace arvendo {

// The variable's value; nullopt when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

// The value of a development override (ARVENDO_CHROME, ARVENDO_MATRIX_ORIGIN,
// ...) when this build honours them and the variable is set and non-empty;
// otherwise empty. Release builds never read the variable at all.
std::string dev_override(std::string_view name);

// Sets (or replaces) a variable of this process, seen by std::getenv, the
// system's own calls and the children it starts. Throws std::invalid_argument
// for an empty name or one with '='. On Windows an empty value removes it.
void set_environment(std::string_view name, std::string_view value);
void unset_environment(std::string_view name);

}  // namespace arvendo
