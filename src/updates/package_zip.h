#pragma once
// Read-only access to a release package (a ZIP archive) through libzip: the
// entries as the archive lists them, with their announced sizes and external
// attributes, and each entry's content streamed in pieces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace arvendo {

// The archive cannot be read, or an entry's data is damaged (its real size
// differs from the announced one, a bad checksum, a broken stream).
class PackageReadError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
  const char* class_name() const noexcept override { return "PackageReadError"; }
};

struct ZipEntry {
  uint64_t index = 0;
  std::string name;    // UTF-8, as stored
  uint64_t size = 0;   // the uncompressed size the archive announces
  bool directory = false;  // the stored name ends with "/" (or "\")
  bool symlink = false;    // Unix file type "link" in the upper 16 bits of the external attributes
  bool executable = false; // made on Unix with an execute bit: the Linux build's programs keep it
};

// The entry names exactly as the archive's central directory stores them:
// raw bytes whatever the encoding flag says, at their full stored length (a
// NUL byte included), in archive order. Read without libzip, which turns a
// name without the UTF-8 flag into text (a control byte becomes a symbol of
// code page 437) and refuses some flagged names outright, so that the
// installer can judge every name as stored. At most `limit` names are read.
// Throws PackageReadError when the directory cannot be read.
std::vector<std::string> stored_entry_names(const std::filesystem::path& path, size_t limit);

class ZipPackage {
 public:
  // Opens `path` read-only (names as UTF-8 paths on every system). Throws
  // PackageReadError when the file is not a readable ZIP archive.
  explicit ZipPackage(const std::filesystem::path& path);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  uint64_t entry_count() const;
  ZipEntry entry(uint64_t index) const;

  // Streams the entry's decompressed content to `sink` in pieces of at most
  // `piece` bytes. Fails with PackageReadError as soon as more bytes arrive
  // than the entry announces, when fewer arrive, or when libzip reports damage.
  void read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink,
            size_t piece = 1048576) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arvendo
