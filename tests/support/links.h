#pragma once
// Symbolic links that tests plant, made the way each system makes them: the
// C++ library of the Windows build (mingw-w64) makes none, Win32 does. The
// failure comes back instead of a throw, so a test skips the one row that
// needs a link where none can be made: a Windows account without the
// privilege or developer mode, and Wine, whose links are plain Unix links
// that it never reports as reparse points (a link there would pass for the
// file it names, which is no test of anything).
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace arvendo::test {

// A link at `link` naming `target` (a folder or a file; a relative target is
// taken from the link's folder, as the system resolves it).
inline std::error_code make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  const std::filesystem::path resolved = target.is_absolute() ? target : link.parent_path() / target;
  std::error_code error;
  const bool folder = std::filesystem::is_directory(resolved, error);
  error.clear();
#ifdef _WIN32
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
    return std::make_error_code(std::errc::operation_not_supported);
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

}  // namespace arvendo::test
