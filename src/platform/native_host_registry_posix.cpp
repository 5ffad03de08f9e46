/*
 * Registers the native-messaging host on Linux by copying the manifest's bytes into each browser's
 * host folder, and reports what each folder now holds. Both functions walk the list from
 * host_folders, so registration and inspection see the same places in the same order.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/native_host_registry.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

std::vector<fs::path> host_folders() {
  fs::path config;
  // XDG_CONFIG_HOME counts only when absolute; a relative or empty value falls back to
  // HOME/.config, and with neither set both functions throw.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = fs::path(home) / ".config";
  } else {
    throw fs::filesystem_error("no HOME for the native host registration", std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::vector<fs::path> folders{config / "google-chrome" / "NativeMessagingHosts",
                                config / "chromium" / "NativeMessagingHosts"};
  // A non-empty development override is appended as the last folder.
  if (auto extra = dev_override("ARVENDO_NATIVE_HOSTS_DIR"); !extra.empty()) folders.push_back(path_from_utf8(extra));
  return folders;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A missing or unreadable file gives nothing; an empty file gives an empty string.
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

void register_native_host(const std::string& host_name, const fs::path& manifest) {
  auto bytes = read_bytes(manifest);
  if (!bytes) throw fs::filesystem_error("read", manifest, std::make_error_code(std::errc::no_such_file_or_directory));
  for (const auto& folder : host_folders()) {
    // Each folder is created first; a failure in one folder throws and leaves the later folders
    // untouched.
    fs::create_directories(folder);
    replace_file_atomically(folder / (host_name + ".json"), folder / (host_name + ".tmp"), *bytes);
  }
}

std::vector<NativeHostPlace> native_host_registration(const std::string& host_name) {
  std::vector<NativeHostPlace> places;
  for (const auto& folder : host_folders()) {
    fs::path file = folder / (host_name + ".json");
    places.push_back({utf8_from_path(file), read_bytes(file)});
  }
  return places;
}

}  // namespace arvendo
