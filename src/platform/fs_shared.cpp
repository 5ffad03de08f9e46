#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo {

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<FolderEntry> entries = list_folder(folder, error);
  if (error) throw fs::filesystem_error("cannot list the folder", folder, error);
  return entries;
}

}  // namespace arvendo
