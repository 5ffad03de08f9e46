#include <windows.h>

#include <system_error>

#include "base/errors.h"
#include "platform/file_lock.h"

namespace arvendo {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD code) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, const std::string& message) : path_(path) {
  // Append and read, created when missing; shared so that a second opener
  // reaches LockFileEx and is refused there (error 33), like flock elsewhere.
  // Only that refusal gives the lock's own message: a lock file that cannot
  // be opened or written (a read-only folder, a folder in its place) would
  // never become free by waiting.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open lock file", path, GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    DWORD code = GetLastError();
    CloseHandle(file);
    fail("cannot open lock file", path, code);
  }
  if (size.QuadPart == 0) {
    DWORD written = 0;
    if (!WriteFile(file, "0", 1, &written, nullptr) || written != 1) {
      DWORD code = GetLastError();
      CloseHandle(file);
      fail("cannot write lock file", path, code == ERROR_SUCCESS ? ERROR_WRITE_FAULT : code);
    }
    FlushFileBuffers(file);
  }
  LARGE_INTEGER start{};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  OVERLAPPED at_zero{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero)) {
    DWORD code = GetLastError();
    CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) throw ProtocolError(message);
    fail("cannot lock", path, code);
  }
  handle_ = reinterpret_cast<intptr_t>(file);
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ == -1) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  OVERLAPPED at_zero{};
  UnlockFileEx(file, 0, 1, 0, &at_zero);
  CloseHandle(file);
  handle_ = -1;
}

}  // namespace arvendo
