#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/standard_streams.h"

namespace arvendo {

void use_raw_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::FILE* claim_standard_output() {
  std::fflush(stdout);
  int channel = _dup(_fileno(stdout));
  if (channel < 0) return nullptr;
  // The C runtime's descriptor 1 and the process's standard output handle
  // both go to standard error: libraries write through either.
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    _close(channel);
    return nullptr;
  }
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  _setmode(channel, _O_BINARY);
  std::FILE* stream = _fdopen(channel, "wb");
  if (stream == nullptr) _close(channel);
  return stream;
}

}  // namespace arvendo
