#include <windows.h>

#include "base/utf.h"
#include "platform/environment.h"

namespace arvendo {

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

}  // namespace arvendo
