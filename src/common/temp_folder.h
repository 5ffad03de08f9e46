#pragma once
// Private temporary folders: the browser's download folder and the
// diagnostics' throw-away profiles and secrets. One helper for all, so every
// such folder is created the same way (exclusively, owner-only) and removed
// however its user ends.
#include <cstddef>
#include <filesystem>
#include <string>

namespace arvendo {

class TempFolder {
 public:
  // A new folder "<prefix><16 hex digits>" in `parent` (the system's
  // temporary folder when empty), created exclusively and restricted to the
  // current user. `parent` must exist.
  explicit TempFolder(const std::string& prefix, const std::filesystem::path& parent = {});
  // Removes the folder with everything in it.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the folders "<prefix><16 hex digits>" directly inside `parent` that
// an earlier TempFolder left behind when its process was killed. Links are
// never followed. Returns how many were removed.
size_t remove_temp_folders(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace arvendo
