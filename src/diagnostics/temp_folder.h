#pragma once
// A private temporary folder for one check, removed with everything in it
// when the check ends, however it ends.
#include <filesystem>
#include <string>

namespace arvendo::diagnostics_detail {

class TempFolder {
 public:
  // A new folder "<prefix><16 hex digits>" in the system's temporary folder,
  // created exclusively and restricted to the current user.
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace arvendo::diagnostics_detail
