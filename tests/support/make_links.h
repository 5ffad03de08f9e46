#pragma once
// Symbolic links and junctions that tests and fixtures plant, made the way
// each system makes them: the C++ library of the Windows build (mingw-w64)
// makes none, Win32 does. The failure comes back instead of a throw, so the
// caller leaves out what needs a link where none can be made (a Windows
// account without the privilege or developer mode; Wine, see
// windows_skips.h). Tests take these through support/links.h.
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include "support/windows_skips.h"

namespace arvendo::test {

// A link at `link` naming `target` (a folder or a file; a relative target is
// taken from the link's folder, as the system resolves it).
inline std::error_code make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  const std::filesystem::path resolved = target.is_absolute() ? target : link.parent_path() / target;
  std::error_code error;
  const bool folder = std::filesystem::is_directory(resolved, error);
  error.clear();
#ifdef _WIN32
  if (under_wine()) return std::make_error_code(std::errc::operation_not_supported);
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  if (folder)
    std::filesystem::create_directory_symlink(target, link, error);
  else
    std::filesystem::create_symlink(target, link, error);
#endif
  return error;
}

// A folder at `junction` that leads to the folder `target` (absolute): a
// directory junction (a mount-point reparse point) on Windows, which needs no
// privilege; a link to the folder elsewhere, the nearest thing there.
inline std::error_code make_junction(const std::filesystem::path& target, const std::filesystem::path& junction) {
#ifdef _WIN32
  std::error_code error;
  if (!std::filesystem::create_directory(junction, error)) {
    return error ? error : std::make_error_code(std::errc::file_exists);
  }
  // The reparse data of a mount point: the target in the kernel's form
  // ("\??\C:\..."), then as it is printed, each ending in a null.
  const std::wstring print = std::filesystem::absolute(target).make_preferred().wstring();
  const std::wstring substitute = L"\\??\\" + print;
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> data(8 + 8 + names);
  auto put16 = [&](size_t at, size_t value) {
    data[at] = static_cast<unsigned char>(value & 0xff);
    data[at + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  for (int i = 0; i < 4; ++i) data[i] = static_cast<unsigned char>((tag >> (8 * i)) & 0xff);
  put16(4, 8 + names);                                  // the reparse data's length
  put16(8, 0);                                          // substitute name: offset
  put16(10, substitute.size() * sizeof(wchar_t));       // and length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name: offset
  put16(14, print.size() * sizeof(wchar_t));             // and length
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));

  HANDLE handle = CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  } else {
    DWORD returned = 0;
    if (!DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0,
                         &returned, nullptr))
      error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    CloseHandle(handle);
  }
  if (!error && !(GetFileAttributesW(junction.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
    error = std::make_error_code(std::errc::operation_not_supported);  // made, but not seen as one
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(junction, ignored);
  }
  return error;
#else
  std::error_code error;
  std::filesystem::create_directory_symlink(target, junction, error);
  return error;
#endif
}

}  // namespace arvendo::test
