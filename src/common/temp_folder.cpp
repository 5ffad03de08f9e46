#include "common/temp_folder.h"

#include <system_error>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

constexpr size_t SUFFIX_DIGITS = 16;  // random_hex(8)

bool is_temp_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + SUFFIX_DIGITS || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix, const fs::path& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = base / (prefix + random_hex(SUFFIX_DIGITS / 2));
    // An existing folder of that name is never reused: it could be someone else's.
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      break;
    }
    if (attempt == 8)
      throw fs::filesystem_error("temporary folder", candidate, std::make_error_code(std::errc::file_exists));
  }
  try {
    make_owner_only(path_);
  } catch (...) {
    std::error_code ignored;
    remove_tree(path_, ignored);
    throw;
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  remove_tree(path_, ignored);
}

size_t remove_temp_folders(const fs::path& parent, const std::string& prefix) {
  size_t removed = 0;
  std::error_code error;
  for (const FolderEntry& entry : list_folder(parent, error)) {
    if (!is_temp_name(utf8_from_path(entry.path.filename()), prefix)) continue;
    // A link of that name is not ours to follow; removing it would only drop
    // the link, but leave it alone altogether.
    if (entry.kind != EntryKind::folder) continue;
    std::error_code ignored;
    remove_tree(entry.path, ignored);
    if (!ignored) ++removed;
  }
  return removed;
}

}  // namespace arvendo
