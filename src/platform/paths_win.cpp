/*
 * Finds the program's data folder, the Chrome executable and Chrome's profile folder on Windows
 * from environment variables read as UTF-16. data_root falls back from LOCALAPPDATA to
 * USERPROFILE\AppData\Local and creates its folder on every call, while bridge_root only appends
 * to it. Development overrides arrive as UTF-8 and are converted with path_from_utf8 before use.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "base/utf.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// The variable as wide text (so non-ASCII user folders survive); unset and
// empty are the same.
std::wstring env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  while (true) {
    // A result of 0 means unset, empty or failed, all treated as empty.
    DWORD size = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) return {};
    // On success the result is the length without the terminator, so it is smaller than the
    // buffer; when the buffer is too small, it is the size needed including the terminator.
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    // Grows and asks again, since the variable may change between calls. For a 300-character
    // value: 301 is returned, the buffer becomes 301, the next call returns 300 and the text is
    // cut to 300.
    value.resize(size);
  }
}

bool is_file(const fs::path& path) {
  std::error_code error;
  // An unreadable path counts as missing instead of throwing.
  return fs::is_regular_file(path, error);
}

}  // namespace

fs::path data_root() {
  std::wstring local = env(L"LOCALAPPDATA");
  if (local.empty()) {
    std::wstring profile = env(L"USERPROFILE");
    // Throws only when neither variable gives a base.
    if (profile.empty()) throw std::runtime_error("LOCALAPPDATA is not set");
    local = (fs::path(profile) / L"AppData" / L"Local").wstring();
  }
  fs::path root = fs::path(local) / L"Arvendo";
  fs::create_directories(root);
  return root;
}

fs::path bridge_root() { return data_root() / L"chrome-bridge"; }

std::optional<fs::path> chrome_path() {
  if (auto chosen = dev_override("ARVENDO_CHROME"); !chosen.empty()) {
    fs::path path = path_from_utf8(chosen);
    if (is_file(path)) return path;
    return std::nullopt;
  }
  // 64-bit Program Files first, then the 32-bit one, then a per-user install; unset variables are
  // skipped and the first existing chrome.exe wins.
  for (const wchar_t* name : {L"PROGRAMFILES", L"PROGRAMFILES(X86)", L"LOCALAPPDATA"}) {
    std::wstring base = env(name);
    if (base.empty()) continue;
    fs::path candidate = fs::path(base) / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> chrome_user_data_folders() {
  if (auto chosen = dev_override("ARVENDO_CHROME_USER_DATA"); !chosen.empty()) return {path_from_utf8(chosen)};
  std::wstring local = env(L"LOCALAPPDATA");
  // No base means no folders rather than an error.
  if (local.empty()) return {};
  return {fs::path(local) / L"Google" / L"Chrome" / L"User Data"};
}

}  // namespace arvendo
