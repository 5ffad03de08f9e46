#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/environment.h"

namespace arvendo {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::invalid_argument("environment: text is not UTF-8");
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// Through the C runtime, which keeps its own copies (the narrow one read by
// std::getenv, the wide one) and passes the change on to the process's
// environment block, where GetEnvironmentVariableW and children see it.
void put(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) throw std::invalid_argument("environment: bad name");
  if (_wputenv_s(widen(name).c_str(), widen(value).c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "_wputenv_s");
}

}  // namespace

std::optional<std::string> get_environment(const std::string& name) {
  std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return narrow(value);
    }
    value.resize(size);
  }
}

void set_environment(const std::string& name, const std::string& value) { put(name, value); }

void unset_environment(const std::string& name) { put(name, ""); }

}  // namespace arvendo
