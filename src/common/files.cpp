/*
 * Writes and reads state files. Whole writes go through a sibling temporary via
 * replace_file_atomically. Reads return either all the bytes or nullopt, and JSON reads apply a
 * size bound before parsing. publish_new_file creates a uniquely named temporary and takes the
 * final name only through a no-replace rename; when the name is taken, it compares what is already
 * there.
 */
#include "common/files.h"

#include "common/crypto.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "platform/publish.h"

namespace fs = std::filesystem;

namespace arvendo {

fs::path sibling_temporary(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension(".tmp");
  return temporary;
}

void write_text_file(const fs::path& target, std::string_view text) {
  replace_file_atomically(target, sibling_temporary(target), text);
}

void write_json_file(const fs::path& target, const Json& value, JsonFormat format) {
  write_text_file(target, dump_json(value, format));
}

std::optional<std::string> read_file(const fs::path& path) {
  // The shared reader: a writer replacing this file meanwhile is not refused.
  try {
    return read_whole_file(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file(const fs::path& path, size_t limit) {
  try {
    ReadOnlyFile file(path);
    if (!file.is_regular() || file.identity().size > limit) return std::nullopt;
    // One byte past the limit is requested so that growth after the size check shows: with a limit
    // of 10, an 11-byte result is refused.
    std::string bytes = file.read_up_to(limit + 1);
    if (bytes.size() > limit) return std::nullopt;  // grew while being read
    return bytes;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_file(path, MAX_JSON_BYTES);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

namespace {

enum class Existing { same, torn, different };

Existing compare_existing(const fs::path& target, std::string_view bytes) {
  ReadOnlyFile existing(target);
  if (!existing.is_regular()) return Existing::different;
  // Reading one byte more than bytes makes a longer file count as different rather than same. A
  // shorter file whose bytes begin the new content counts as torn.
  std::string held = existing.read_up_to(bytes.size() + 1);
  if (held == bytes) return Existing::same;
  if (held.size() < bytes.size() && bytes.substr(0, held.size()) == held) return Existing::torn;
  return Existing::different;
}

}  // namespace

Published publish_new_file(const fs::path& target, std::string_view bytes,
                           const std::function<void(const fs::path&)>& before_publish) {
  fs::path temporary = target;
  // Appended piece by piece: GCC 12 at -O3 warns falsely about "." + text.
  temporary += ".";
  // Sixteen random hex digits give each call its own temporary, so concurrent publishers of one
  // target do not share one. Exclusive creation refuses a name that already exists.
  temporary += random_hex(8);
  temporary += ".tmp";
  if (!create_file_exclusive(temporary, bytes)) {
    throw fs::filesystem_error("open", temporary, std::make_error_code(std::errc::file_exists));
  }
  try {
    if (before_publish) before_publish(temporary);
    // Two attempts are made. When the first rename fails over a torn file, that file is removed
    // and the rename is retried once; if that also fails, the code falls through to
    // different_content.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (rename_no_replace(temporary, target)) return Published::created;
      Existing found = compare_existing(target, bytes);
      if (found != Existing::torn) {
        fs::remove(temporary);
        return found == Existing::same ? Published::same_content : Published::different_content;
      }
      fs::remove(target);  // the remains of a write that a kill interrupted
    }
    fs::remove(temporary);
    return Published::different_content;
  } catch (...) {
    // The error_code overload keeps a failing cleanup from replacing the exception being rethrown.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace arvendo
