#pragma once
// Unicode text helpers on utf8proc.
#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 (utf16_from_utf8, utf8_from_utf16) and paths as UTF-8 text
// (path_from_utf8, utf8_from_path): header-only below the platform layer,
// which needs them too.
#include "base/utf.h"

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
