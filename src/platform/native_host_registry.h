#pragma once
// Registration of Chrome's native-messaging host manifest for the current user.
//
// Windows: HKCU\Software\Google\Chrome\NativeMessagingHosts\<host name>, its
// default value (REG_SZ) the full path of the manifest, written in the 32-bit
// and in the 64-bit registry view.
//
// Linux stand-in: Chrome and Chromium read `<host name>.json` from their
// NativeMessagingHosts folders, so the manifest is copied (whole, through a
// temporary and one rename) into $XDG_CONFIG_HOME (else ~/.config)
// /google-chrome/NativeMessagingHosts and …/chromium/NativeMessagingHosts.
// Development builds honour ARVENDO_NATIVE_HOSTS_DIR as one more folder: a
// browser started with --user-data-dir=D reads D/NativeMessagingHosts.
//
// Failures pass on as std::system_error / std::filesystem::filesystem_error.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace arvendo {

void register_native_host(const std::string& host_name, const std::filesystem::path& manifest);

// One place a registration lives, and what it holds there now: on Windows the
// registry view's default value (the manifest path, UTF-8); on Linux the
// bytes of the manifest copy. Nothing when that place holds no registration.
struct NativeHostPlace {
  std::string place;
  std::optional<std::string> value;
};
std::vector<NativeHostPlace> native_host_registration(const std::string& host_name);

}  // namespace arvendo
