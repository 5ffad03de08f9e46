/*
 * Finds the program's data folder, the Chrome executable and Chrome's profile folders on POSIX
 * systems from environment variables and fixed candidate paths. data_root creates its folder on
 * every call and bridge_root only appends to it. The development overrides from dev_override win
 * over the usual locations, and the searches report absence as nullopt or an empty list instead of
 * throwing.
 */
#include <cstdlib>

#include "platform/environment.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace arvendo {

fs::path data_root() {
  fs::path base;
  // An empty variable counts as unset, so the bases are tried in turn: LOCALAPPDATA,
  // XDG_DATA_HOME, HOME/.local/share, then the working directory.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    base = local;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::current_path();
  }
  fs::path root = base / "Arvendo";
  // An existing folder is not an error; any other failure throws filesystem_error.
  fs::create_directories(root);
  return root;
}

fs::path bridge_root() { return data_root() / "chrome-bridge"; }

std::optional<fs::path> chrome_path() {
  // An override that is not a regular file gives nullopt; the candidate list is not searched then.
  if (auto chosen = dev_override("ARVENDO_CHROME"); !chosen.empty()) {
    std::error_code error;
    if (fs::is_regular_file(chosen, error)) return fs::path(chosen);
    return std::nullopt;
  }
  for (const char* candidate : {"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser",
                                "/snap/bin/chromium"}) {
    // The error_code overload makes an unreadable candidate count as missing instead of throwing;
    // the first match in list order wins.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::vector<fs::path> chrome_user_data_folders() {
  if (auto chosen = dev_override("ARVENDO_CHROME_USER_DATA"); !chosen.empty()) return {fs::path(chosen)};
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = fs::path(home) / ".config";
  } else {
    return {};
  }
  // Existence is not checked; for example HOME=/home/u gives /home/u/.config/google-chrome and
  // /home/u/.config/chromium.
  return {config / "google-chrome", config / "chromium"};
}

}  // namespace arvendo
