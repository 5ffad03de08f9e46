/*
 * Implements ReadOnlyFile and read_file_pieces on POSIX with raw descriptors. Identity and kind
 * come from fstat on the open descriptor, so they describe the file actually read even if its name
 * changes. Reads go in 1 MiB steps and retry on EINTR.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/open_file.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// The default reads errno at call time, so callers pass a saved code after anything that might
// change it.
[[noreturn]] void fail(const char* what, const fs::path& path, int code = errno) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

struct stat status_of(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail("fstat", path);
  return info;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const fs::path& path) : path_(path), handle_(-1) {
  // O_NONBLOCK: opening a FIFO put in place of the file must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail("open", path);
  handle_ = fd;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileIdentity ReadOnlyFile::identity() const {
  struct stat info = status_of(static_cast<int>(handle_), path_);
  // mtime_ns is seconds times 10^9 plus nanoseconds: 2 s and 5 ns give 2000000005.
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                      static_cast<uint64_t>(info.st_size),
                      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

bool ReadOnlyFile::is_regular() const { return S_ISREG(status_of(static_cast<int>(handle_), path_).st_mode); }

void ReadOnlyFile::read_up_to(std::string& bytes, size_t limit) {
  bytes.clear();
  size_t chunk = 1 << 20;
  while (bytes.size() < limit) {
    size_t offset = bytes.size();
    size_t want = std::min(chunk, limit - offset);
    // The string grows before each read so the kernel writes into it, then shrinks to what
    // arrived.
    bytes.resize(offset + want);
    ssize_t n = ::read(static_cast<int>(handle_), bytes.data() + offset, want);
    if (n < 0) {
      if (errno == EINTR) {
        bytes.resize(offset);
        continue;
      }
      fail("read", path_);
    }
    bytes.resize(offset + static_cast<size_t>(n));
    // Zero bytes means end of file; with a limit of 0 the loop never runs and nothing is read.
    if (n == 0) break;
  }
}

void read_file_pieces(const fs::path& path, const std::function<bool(std::string_view)>& take) {
  // Unlike the constructor, this open follows links and may block on special files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      fail("read", path, code);
    }
    bool more = false;
    try {
      // End of file (n == 0) stops without calling take; an exception from take closes the
      // descriptor before passing on.
      more = n > 0 && take(std::string_view(buffer.data(), static_cast<size_t>(n)));
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!more) break;
  }
  ::close(fd);
}

}  // namespace arvendo
