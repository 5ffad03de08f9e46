#include <windows.h>

#include "common/errors.h"
#include "platform/file_lock.h"

namespace arvendo {

FileLock::FileLock(const std::filesystem::path& path, const std::string& message) : path_(path) {
  // Append and read, created when missing; shared so that a second opener
  // reaches LockFileEx and is refused there (error 33), like flock elsewhere.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw ProtocolError(message);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart == 0) {
    DWORD written = 0;
    if (!WriteFile(file, "0", 1, &written, nullptr) || written != 1) {
      CloseHandle(file);
      throw ProtocolError(message);
    }
    FlushFileBuffers(file);
  }
  LARGE_INTEGER start{};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  OVERLAPPED at_zero{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero)) {
    CloseHandle(file);
    throw ProtocolError(message);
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
