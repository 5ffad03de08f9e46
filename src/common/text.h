#pragma once
// Unicode text helpers on utf8proc.
#include <filesystem>
#include <string>
#include <string_view>

namespace arvendo {

// Compatibility decomposition (NFKD). Invalid UTF-8 comes back unchanged.
std::string nfkd(std::string_view text);
// Unicode case folding.
std::string casefold(std::string_view text);
// Number of code points (invalid bytes count one each).
size_t utf8_length(std::string_view text);
bool is_valid_utf8(std::string_view text);
// True when any code point is Unicode white space or below 32.
bool has_space_or_control(std::string_view text);
// Trims Unicode white space at both ends.
std::string strip(std::string_view text);

// Paths as UTF-8 text and back. A plain std::string would mean the ANSI code
// page on Windows, which cannot name every file a user may have.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace arvendo
