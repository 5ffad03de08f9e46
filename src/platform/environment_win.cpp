#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/utf.h"
#include "platform/environment.h"

namespace arvendo {
namespace {

// Through the C runtime, which keeps its own copies (the narrow one read by
// std::getenv, the wide one) and passes the change on to the process's
// environment block, where GetEnvironmentVariableW and children see it.
void put(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) throw std::invalid_argument("environment: bad name");
  if (_wputenv_s(utf16_from_utf8<wchar_t>(name).c_str(), utf16_from_utf8<wchar_t>(value).c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "_wputenv_s");
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring wide_name = utf16_from_utf8<wchar_t>(name);
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      // Zero is also the length of a variable set to the empty text.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return utf8_from_utf16(std::wstring_view(value));
    }
    value.resize(size);  // the size needed, terminator included
  }
}

void set_environment(std::string_view name, std::string_view value) { put(name, value); }

void unset_environment(std::string_view name) { put(name, ""); }

}  // namespace arvendo
