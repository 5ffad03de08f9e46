#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/publish.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    sync_folder(to.parent_path());
    return true;
  }
  int code = errno;
  if (code == EEXIST) return false;
  // File systems without the flag: a hard link is just as exclusive.
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) fail("rename", to, code);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("link", to, errno);
  }
  ::unlink(from.c_str());
  sync_folder(to.parent_path());
  return true;
}

bool rename_folder_no_replace(const fs::path& from, const fs::path& to) {
  // No sharing conflicts here: a folder moves whoever has files in it open.
  return rename_no_replace(from, to);
}

}  // namespace arvendo
