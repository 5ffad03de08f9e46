#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <cstdio>

#include "base/utf.h"
#include "platform/command_line.h"

namespace arvendo {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_utf16(std::wstring_view(wide[i])));
  LocalFree(wide);
  return arguments;
}

namespace {

bool handed_over(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  const bool output = handed_over(STD_OUTPUT_HANDLE);
  const bool errors = handed_over(STD_ERROR_HANDLE);
  if (output && errors) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime of a windowed program starts with no descriptors 1 and 2:
  // reopening the streams on the console gives it both, and the process's
  // standard handles with them.
  if (!output && std::freopen("CONOUT$", "w", stdout) != nullptr)
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  if (!errors && std::freopen("CONOUT$", "w", stderr) != nullptr)
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
}

}  // namespace arvendo
