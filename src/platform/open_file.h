#pragma once
// A file opened for reading whose status is taken from the open handle, not
// from its name: a caller can then tell whether the file it read stood still
// and whether the name still leads to the same file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace arvendo {

class ReadOnlyFile {
 public:
  // Opens for reading without following a final link (a link fails to open)
  // and without blocking on special files; writers and renames by others stay
  // possible. Throws std::filesystem::filesystem_error (on Windows also for a
  // folder, which callers never mean to read).
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Volume, index, size and modification time of the open file, in the same
  // units as file_identity() (mtime_ns: nanoseconds since the Unix epoch).
  FileIdentity identity() const;
  // A plain file: not a folder, device, pipe, symbolic link or junction. A
  // cloud file (another kind of Windows reparse point) is a plain file, and
  // its content is read through the system.
  bool is_regular() const;
  // Reads from the current position until `limit` bytes or the end of file.
  std::string read_up_to(size_t limit) {
    std::string bytes;
    read_up_to(bytes, limit);
    return bytes;
  }
  // The same into `bytes`, which it replaces; a caller that reads piece after
  // piece keeps one buffer for all of them.
  void read_up_to(std::string& bytes, size_t limit);

 private:
  std::filesystem::path path_;
  intptr_t handle_;
};

// Reads a file from the start until `limit` bytes or its end, following links
// like any ordinary open, without standing in anyone's way: on Windows it is
// opened with read, write and delete sharing, so that an atomic replace of a
// state file by another thread or process is not refused because we read it.
// Throws std::filesystem::filesystem_error (a missing file included).
std::string read_whole_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Opened the same way, the file is handed to `take` piece after piece (each
// at most 1 MiB) until its end or until `take` answers false. For files too
// large to hold whole: a hash of a PDF, its upload.
void read_file_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take);

}  // namespace arvendo
