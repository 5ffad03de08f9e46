#include "common/files.h"

#include "platform/fs.h"
#include "platform/open_file.h"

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

std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

}  // namespace arvendo
