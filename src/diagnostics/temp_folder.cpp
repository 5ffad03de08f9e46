/*
 * Makes a fresh, randomly named folder under the system temp directory and deletes it, with
 * everything inside, when the object is destroyed.
 */
#include "diagnostics/temp_folder.h"

#include <system_error>

#include "common/crypto.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo::diagnostics_detail {

TempFolder::TempFolder(const std::string& prefix) {
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = base / (prefix + random_hex(8));
    // An existing folder of that name is never reused: it could be someone else's.
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      break;
    }
    // Attempts 0 to 8 give nine random names before giving up with file_exists.
    if (attempt == 8)
      throw fs::filesystem_error("temporary folder", candidate, std::make_error_code(std::errc::file_exists));
  }
  try {
    make_owner_only(path_);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the new folder is removed here
    // before rethrowing.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    throw;
  }
}

TempFolder::~TempFolder() {
  // Errors are ignored so the destructor never throws.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace arvendo::diagnostics_detail
