#pragma once
// A file opened for reading whose status is taken from the open handle, not
// from its name: a caller can then tell whether the file it read stood still
// and whether the name still leads to the same file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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
  // A plain file (not a folder, device, pipe or reparse point).
  bool is_regular() const;
  // Reads from the current position until `limit` bytes or the end of file.
  std::string read_up_to(size_t limit);

 private:
  std::filesystem::path path_;
  intptr_t handle_;
};

}  // namespace arvendo
