#include <windows.h>

#include <system_error>

#include "platform/native_host_registry.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

std::wstring key_name(const std::string& host_name) {
  std::wstring wide(host_name.size() * 2 + 1, L'\0');
  int size = MultiByteToWideChar(CP_UTF8, 0, host_name.data(), static_cast<int>(host_name.size()), wide.data(),
                                 static_cast<int>(wide.size()));
  if (size <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "host name");
  wide.resize(static_cast<size_t>(size));
  return L"Software\\Google\\Chrome\\NativeMessagingHosts\\" + wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

struct View {
  REGSAM flag;
  const char* name;
};
constexpr View VIEWS[] = {{KEY_WOW64_32KEY, "HKCU 32-bit"}, {KEY_WOW64_64KEY, "HKCU 64-bit"}};

void check(LSTATUS status, const char* what) {
  if (status != ERROR_SUCCESS) throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

}  // namespace

void register_native_host(const std::string& host_name, const fs::path& manifest) {
  const std::wstring key = key_name(host_name);
  const std::wstring value = manifest.wstring();
  for (const View& view : VIEWS) {
    HKEY handle = nullptr;
    check(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE | view.flag, nullptr, &handle, nullptr),
          "RegCreateKeyEx");
    LSTATUS status = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    check(status, "RegSetValueEx");
  }
}

std::vector<NativeHostPlace> native_host_registration(const std::string& host_name) {
  const std::wstring key = key_name(host_name);
  std::vector<NativeHostPlace> places;
  for (const View& view : VIEWS) {
    NativeHostPlace place{view.name, std::nullopt};
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE | view.flag, &handle) == ERROR_SUCCESS) {
      DWORD type = 0;
      DWORD size = 0;
      if (RegQueryValueExW(handle, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
          value.resize(wcsnlen(value.c_str(), value.size()));
          place.value = narrow(value);
        }
      }
      RegCloseKey(handle);
    }
    places.push_back(place);
  }
  return places;
}

}  // namespace arvendo
