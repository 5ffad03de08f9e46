/*
 * Implements the POSIX file helpers with raw system calls. Data is written through a descriptor
 * and forced to disk with fsync. It is then published by rename, followed by an fsync of the
 * parent folder so the new name is durable too. Failures become filesystem_error carrying errno,
 * and a file this code created is unlinked when a later step fails. Listing and removal read each
 * entry's own status, so links are recorded and deleted, never followed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// The default reads errno at the call, so no other system call may come between the failure and
// fail().
[[noreturn]] void fail(const char* what, const fs::path& path, int code = errno) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may store fewer bytes than asked; the loop drops what went out and retries the rest,
    // also after an interruption.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_folder(const fs::path& folder) {
  // An empty parent (a bare file name) means the working folder; failing to open or sync it is
  // ignored.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void replace_file_atomically(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  // O_NOFOLLOW refuses a temporary that is a symbolic link, so the bytes are never written through
  // one.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("open", temporary);
  try {
    write_all(fd, bytes, temporary);
    if (::fsync(fd) != 0) fail("fsync", temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  try {
    rename_replacing(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", to);
  sync_folder(to.parent_path());
}

bool create_file_exclusive(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails with EEXIST for any existing entry under the name, even a dangling link, reported
  // as false.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail("open", path);
  }
  try {
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) fail("fsync", path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  ::close(fd);
  sync_folder(path.parent_path());
  return true;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // For example, 2 seconds and 5 nanoseconds give mtime_ns 2000000005.
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                      static_cast<uint64_t>(info.st_size),
                      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

bool is_link_or_junction(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void make_owner_only(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) fail("stat", path);
  // chmod follows links: never change the permissions of a link's target.
  if (S_ISLNK(info.st_mode)) fail("chmod", path, ELOOP);
  if (::chmod(path.c_str(), S_ISDIR(info.st_mode) ? 0700 : 0600) != 0) fail("chmod", path);
}

namespace {

EntryKind kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular: return EntryKind::file;
    case fs::file_type::directory: return EntryKind::folder;
    case fs::file_type::symlink: return EntryKind::link;
    default: return EntryKind::other;
  }
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  error.clear();
  // The loop stops at the first iteration error; an entry whose own status cannot be read is kept
  // as other.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    entries.push_back({it->path(), kind_of(it->symlink_status(ignored).type())});
  }
  // An error discards the partial listing, so callers get every entry or none.
  if (error) entries.clear();
  return entries;
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& error) {
  error.clear();
  std::error_code status_error;
  const fs::file_type type = fs::symlink_status(path, status_error).type();
  // Checked before status_error, so a missing path returns 0 with error left clear.
  if (type == fs::file_type::not_found) return 0;
  if (status_error) {
    error = status_error;
    return 0;
  }
  std::uintmax_t removed = 0;
  // Only a real folder is entered; a link to a folder has type symlink here and goes as one entry.
  if (type == fs::file_type::directory) {
    std::error_code listed;
    for (const FolderEntry& entry : list_folder(path, listed)) {
      std::error_code inner;
      removed += remove_tree(entry.path, inner);
      if (inner && !error) error = inner;
    }
    if (listed && !error) error = listed;
  }
  std::error_code removing;
  // A folder whose children could not all be removed fails here; that failure never overwrites an
  // earlier one.
  if (fs::remove(path, removing)) ++removed;
  if (removing && !error) error = removing;
  return removed;
}

}  // namespace arvendo
