#include "platform/open_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/win32/reparse.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code = GetLastError()) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(code), std::system_category()));
}

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

BY_HANDLE_FILE_INFORMATION information_of(intptr_t handle, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(as_handle(handle), &info)) fail("GetFileInformationByHandle", path);
  return info;
}

// 100-nanosecond intervals since 1601 -> nanoseconds since 1970.
int64_t unix_nanoseconds(FILETIME time) {
  constexpr int64_t EPOCH_DIFFERENCE = 116444736000000000LL;
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - EPOCH_DIFFERENCE) * 100;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const fs::path& path) : path_(path), handle_(-1) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which
  // is_regular() then refuses; sharing lets a downloader go on writing so
  // that the caller sees the change instead of a sharing violation, and lets
  // a writer replace or remove the file while we read it.
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, SHARE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("CreateFileW", path);
  handle_ = reinterpret_cast<intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION first = information_of(handle_, path_);
  if ((first.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || win32::is_name_surrogate(handle)) return;
  // Any other reparse point (a cloud file on the Desktop, a deduplicated
  // file) is read through the system, which may first have to fetch the
  // content. The second open must reach the same file: a link swapped in
  // between is refused, not followed. Without a driver for the tag only the
  // first handle can read, and it stays.
  HANDLE content = CreateFileW(path.c_str(), GENERIC_READ, SHARE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
  if (content == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION second{};
  bool same = GetFileInformationByHandle(content, &second) &&
              second.dwVolumeSerialNumber == first.dwVolumeSerialNumber &&
              second.nFileIndexHigh == first.nFileIndexHigh && second.nFileIndexLow == first.nFileIndexLow;
  if (!same) {
    CloseHandle(content);
    return;
  }
  CloseHandle(handle);
  handle_ = reinterpret_cast<intptr_t>(content);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

FileIdentity ReadOnlyFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info = information_of(handle_, path_);
  return FileIdentity{static_cast<uint64_t>(info.dwVolumeSerialNumber),
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      unix_nanoseconds(info.ftLastWriteTime)};
}

bool ReadOnlyFile::is_regular() const {
  BY_HANDLE_FILE_INFORMATION info = information_of(handle_, path_);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win32::is_name_surrogate(as_handle(handle_)))
    return false;
  return GetFileType(as_handle(handle_)) == FILE_TYPE_DISK;
}

void ReadOnlyFile::read_up_to(std::string& bytes, size_t limit) {
  bytes.clear();
  const size_t chunk = 1 << 20;
  while (bytes.size() < limit) {
    size_t offset = bytes.size();
    DWORD want = static_cast<DWORD>(std::min(chunk, limit - offset));
    bytes.resize(offset + want);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), bytes.data() + offset, want, &got, nullptr)) fail("ReadFile", path_);
    bytes.resize(offset + got);
    if (got == 0) break;
  }
}

void read_file_pieces(const fs::path& path, const std::function<bool(std::string_view)>& take) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFileW", path);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(file);
      fail("ReadFile", path, code);
    }
    bool more = false;
    try {
      more = got > 0 && take(std::string_view(buffer.data(), got));
    } catch (...) {
      CloseHandle(file);
      throw;
    }
    if (!more) break;
  }
  CloseHandle(file);
}

}  // namespace arvendo
