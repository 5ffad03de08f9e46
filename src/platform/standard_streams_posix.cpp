#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/standard_streams.h"

namespace arvendo {

void use_raw_standard_streams() { ::signal(SIGPIPE, SIG_IGN); }

std::FILE* claim_standard_output() {
  std::fflush(stdout);
  int channel = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (channel < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(channel);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(channel, "wb");
  if (stream == nullptr) ::close(channel);
  return stream;
}

}  // namespace arvendo
