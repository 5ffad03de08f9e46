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

// ---- Code points ----
// Each maps a UTF-8 text code point by code point; bytes that are not valid
// UTF-8 pass through unchanged.

// Simple (one-to-one) case mappings.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Drops the combining marks (categories Mn, Mc, Me), e.g. after nfkd().
std::string without_combining_marks(std::string_view text);
// The value 0-9 of a decimal digit of any script (category Nd), or -1.
int decimal_digit_value(char32_t code_point);
// Every decimal digit of any script written as its ASCII digit, so that
// texts compare digit for digit: "２０２４-０５" -> "2024-05".
std::string ascii_digits(std::string_view text);

}  // namespace arvendo
