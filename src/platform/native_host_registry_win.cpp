/*
 * Registers the host on Windows by setting the default value of one HKCU key in both the 32-bit
 * and the 64-bit registry views, and reads those values back per view. VIEWS fixes the order and
 * the place names reported.
 */
#include <windows.h>

#include <system_error>

#include "base/utf.h"
#include "platform/native_host_registry.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

std::wstring key_name(const std::string& host_name) {
  return L"Software\\Google\\Chrome\\NativeMessagingHosts\\" + utf16_from_utf8<wchar_t>(host_name);
}

std::string narrow(const std::wstring& wide) { return utf8_from_utf16(std::wstring_view(wide)); }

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
    // The size counts the terminating null: a 10-character path writes (10 + 1) * 2 = 22 bytes.
    LSTATUS status = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the status is checked, so a failed write does not leak the handle.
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
      // Only a REG_SZ default value is reported; a missing key, missing value or other type leaves
      // the place empty.
      if (RegQueryValueExW(handle, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        // One character beyond the reported size leaves room for a terminator the stored data may
        // lack.
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
          // Trims at the first null, dropping the stored terminator and anything after it.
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
