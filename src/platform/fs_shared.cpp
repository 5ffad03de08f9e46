/*
 * Platform-neutral helpers: a throwing list_folder over the error-code form, and a lexical
 * containment test that also rejects any link or junction below the folder.
 */
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo {

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::error_code error;
  std::vector<FolderEntry> entries = list_folder(folder, error);
  if (error) throw fs::filesystem_error("cannot list the folder", folder, error);
  return entries;
}

bool stays_inside(const fs::path& folder, const fs::path& path) {
  const fs::path base = folder.lexically_normal();
  const fs::path relative = path.lexically_normal().lexically_relative(base);
  // Empty (different roots), "." (the folder itself) or a leading ".." all count as outside.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
  fs::path step = base;
  for (const fs::path& name : relative) {
    if (name.empty() || name == ".") continue;  // a trailing separator
    step /= name;
    if (is_link_or_junction(step)) return false;
  }
  return true;
}

}  // namespace arvendo
