/*
 * Builds read_whole_file on read_file_pieces, stopping the pieces once limit bytes are held.
 */
#include "platform/open_file.h"

namespace arvendo {

std::string read_whole_file(const std::filesystem::path& path, size_t limit) {
  std::string bytes;
  if (limit == 0) {
    read_file_pieces(path, [](std::string_view) { return false; });
    return bytes;
  }
  read_file_pieces(path, [&](std::string_view piece) {
    // Each piece is cut to the room left: limit 3 and a 5-byte piece keep 3 and stop.
    bytes.append(piece.substr(0, limit - bytes.size()));
    return bytes.size() < limit;
  });
  return bytes;
}

}  // namespace arvendo
