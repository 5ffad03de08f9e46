#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/errors.h"
#include "platform/file_lock.h"

namespace arvendo {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int code) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, const std::string& message) : path_(path) {
  // Only a lock held elsewhere gives the lock's own message: a lock file that
  // cannot be opened or written (a read-only folder, a folder in its place)
  // would never become free by waiting.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open lock file", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    fail("cannot open lock file", path, code);
  }
  if (info.st_size == 0) {
    if (::write(fd, "0", 1) != 1) {
      int code = errno != 0 ? errno : EIO;
      ::close(fd);
      fail("cannot write lock file", path, code);
    }
    ::fsync(fd);
  }
  ::lseek(fd, 0, SEEK_SET);
  // flock locks the whole open file description: a second open of the same
  // file, in this process or another, is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) throw ProtocolError(message);
    fail("cannot lock", path, code);
  }
  handle_ = fd;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ < 0) return;
  int fd = static_cast<int>(handle_);
  ::lseek(fd, 0, SEEK_SET);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  handle_ = -1;
}

}  // namespace arvendo
