#pragma once
// Which reparse points are links. Symbolic links and mount points (junctions)
// name another file: their tags are name surrogates, and they are refused
// wherever a path must not lead elsewhere. Every other reparse point (cloud
// files of OneDrive and the like on the Desktop and in Documents,
// deduplicated files) is an ordinary file with content of its own.
#include <windows.h>

namespace arvendo::win32 {

// For a handle opened with FILE_FLAG_OPEN_REPARSE_POINT: true when it is a
// symbolic link or mount point itself. When the system does not say which
// reparse point it is, it counts as a link.
inline bool is_name_surrogate(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  return !GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace arvendo::win32
