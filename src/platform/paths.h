#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace arvendo {

// "Arvendo" under LOCALAPPDATA (on Linux, when LOCALAPPDATA is unset, under the
// XDG data folder). Created with its parents on every call.
std::filesystem::path data_root();
// data_root()/"chrome-bridge"; not created here (writers create it).
std::filesystem::path bridge_root();
// The Chrome executable: ARVENDO_CHROME in development builds; on Windows the
// first existing Google/Chrome/Application/chrome.exe under PROGRAMFILES,
// PROGRAMFILES(X86), LOCALAPPDATA; on Linux Google Chrome or Chromium on the
// usual paths. nullopt when none exists.
std::optional<std::filesystem::path> chrome_path();
// The folders where the user's Chrome keeps its profiles ("User Data"):
// ARVENDO_CHROME_USER_DATA in development builds; on Windows Google Chrome's
// under LOCALAPPDATA; on Linux Google Chrome's and Chromium's under the XDG
// config folder. Whether they exist is not checked.
std::vector<std::filesystem::path> chrome_user_data_folders();

}  // namespace arvendo
