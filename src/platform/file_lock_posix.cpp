#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/file_lock.h"

namespace arvendo {

FileLock::FileLock(const std::filesystem::path& path, const std::string& message) : path_(path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw ProtocolError(message);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size == 0) {
    if (::write(fd, "0", 1) != 1) {
      ::close(fd);
      throw ProtocolError(message);
    }
    ::fsync(fd);
  }
  ::lseek(fd, 0, SEEK_SET);
  // flock locks the whole open file description: a second open of the same
  // file, in this process or another, is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw ProtocolError(message);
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
