#include "platform/open_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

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
  // that the caller sees the change instead of a sharing violation.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("CreateFileW", path);
  handle_ = reinterpret_cast<intptr_t>(handle);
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
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return GetFileType(as_handle(handle_)) == FILE_TYPE_DISK;
}

std::string ReadOnlyFile::read_up_to(size_t limit) {
  std::string bytes;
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
  return bytes;
}

}  // namespace arvendo
