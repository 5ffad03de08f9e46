#include <windows.h>

#include <iterator>
#include <system_error>

#include "platform/fs.h"
#include "platform/publish.h"

namespace fs = std::filesystem;

namespace arvendo {

namespace {

// 0 when moved, ERROR_ALREADY_EXISTS when the name is taken, else the error.
DWORD move_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  // A folder under the name answers "access denied": the name is taken all the same.
  if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return ERROR_ALREADY_EXISTS;
  return code;
}

[[noreturn]] void fail(const fs::path& to, DWORD code) {
  throw fs::filesystem_error("rename", to, std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  DWORD code = move_no_replace(from, to);
  if (code == 0) return true;
  if (code == ERROR_ALREADY_EXISTS) return false;
  fail(to, code);
}

bool rename_folder_no_replace(const fs::path& from, const fs::path& to) {
  // About ten seconds in all: a scan of a large new executable takes a while.
  constexpr DWORD PAUSES_MS[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  for (size_t attempt = 0;; ++attempt) {
    DWORD code = move_no_replace(from, to);
    if (code == 0) return true;
    if (code == ERROR_ALREADY_EXISTS) return false;
    bool sharing = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    if (!sharing || attempt >= std::size(PAUSES_MS)) fail(to, code);
    if (detail::replace_retry_observer) detail::replace_retry_observer();
    Sleep(PAUSES_MS[attempt]);
  }
}

}  // namespace arvendo
