#pragma once
// One-byte exclusive file lock: the lock file is opened for append and read
// (created when missing), given the byte "0" when empty, and byte 0 is locked
// without waiting. A lock held elsewhere (another process, or another lock
// object of this one) raises ProtocolError with the lock's own message; a
// lock file that cannot be opened, written or locked at all raises
// std::filesystem::filesystem_error naming the file, since waiting would not
// help.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace arvendo {

class FileLock {
 public:
  // `message` is the UTF-8 user text of a lock held elsewhere.
  FileLock(const std::filesystem::path& path, const std::string& message);
  ~FileLock();
  FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) { other.handle_ = -1; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void release() noexcept;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  intptr_t handle_ = -1;
};

inline constexpr const char* LOCAL_LOCK_MESSAGE = "O Arvendo ja esta aberto ou existe outro lote neste computador.";

// application.lock / batch.lock: creates the parent folder first.
inline FileLock local_lock(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  return FileLock(path, LOCAL_LOCK_MESSAGE);
}

}  // namespace arvendo
