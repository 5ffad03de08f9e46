#include <windows.h>

#include <system_error>

#include "platform/publish.h"

namespace fs = std::filesystem;

namespace arvendo {

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  // A folder under the name answers "access denied": the name is taken all the same.
  if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  throw fs::filesystem_error("rename", to, std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace arvendo
