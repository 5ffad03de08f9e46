// Name rules and the error type, the same on every system.
#include "platform/pipe.h"

namespace arvendo {

PipeError::PipeError(PipeFailure failure, int os_code, const std::string& what)
    : std::system_error(os_code, std::system_category(), what), failure_(failure) {}

bool valid_pipe_name(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = name.substr(prefix.size());
  // 64 keeps the Linux socket path within sun_path.
  if (tail.empty() || tail.size() > 64 || tail.front() == '.') return false;
  for (char c : tail) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace arvendo
