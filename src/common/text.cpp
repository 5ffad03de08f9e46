/*
 * Unicode helpers built on utf8proc. Whole-text transforms (NFKD and case folding) hand the entire
 * text to utf8proc_map through map(). The per-code-point helpers walk the text with
 * each_code_point, which reports each decoded code point with its byte position and length. Each
 * undecodable byte is reported as -1 with length 1, so invalid input is never lost:
 * map_code_points copies such bytes through unchanged, and strip keeps them as non-space.
 */
#include "common/text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace arvendo {
namespace {

// A negative result is a utf8proc error, such as invalid UTF-8, and returns the input unchanged.
// On success utf8proc has allocated `out`, which the caller owns, so it is freed after the copy.
std::string map(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

// A failed decode advances exactly one byte, so the walk resumes at the next byte. For example, a
// lone 0xFF byte followed by 'A' yields (-1, 0, 1) and then ('A', 1, 1).
template <typename F>
void each_code_point(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      f(-1, pos, size_t{1});
      ++pos;
    } else {
      f(cp, pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
    }
  }
}

// ASCII separators and NEL are matched without a lookup. Any other code point counts as space when
// its category is Zs, Zl or Zp, or its bidi class is WS, B or S.
bool is_space(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  auto category = utf8proc_category(cp);
  auto bidi = utf8proc_get_property(cp)->bidi_class;
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP || bidi == UTF8PROC_BIDI_CLASS_WS || bidi == UTF8PROC_BIDI_CLASS_B ||
         bidi == UTF8PROC_BIDI_CLASS_S;
}

}  // namespace

std::string nfkd(std::string_view text) {
  return map(text, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
}

std::string casefold(std::string_view text) { return map(text, UTF8PROC_STABLE | UTF8PROC_CASEFOLD); }

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  each_code_point(text, [&](utf8proc_int32_t, size_t, size_t) { ++count; });
  return count;
}

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  each_code_point(text, [&](utf8proc_int32_t cp, size_t, size_t) { valid = valid && cp >= 0; });
  return valid;
}

bool has_space_or_control(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](utf8proc_int32_t cp, size_t, size_t) {
    // Invalid bytes (cp -1) are skipped, so invalid UTF-8 alone never makes this true.
    if (cp >= 0 && (cp < 32 || is_space(cp))) found = true;
  });
  return found;
}

std::string strip(std::string_view text) {
  // `first` stays at text.size() until the first non-space or invalid byte, which marks an empty
  // or all-space text. For example, " a b " ends with first 1 and last 4, giving "a b".
  size_t first = text.size(), last = 0;
  each_code_point(text, [&](utf8proc_int32_t cp, size_t pos, size_t n) {
    if (cp < 0 || !is_space(cp)) {
      if (first == text.size()) first = pos;
      last = pos + n;
    }
  });
  if (first == text.size()) return "";
  return std::string(text.substr(first, last - first));
}

// ---- Code points ----

namespace {

template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  // This is only a size hint; case mapping or dropping marks can make the output longer or
  // shorter.
  out.reserve(text.size());
  each_code_point(text, [&](utf8proc_int32_t cp, size_t pos, size_t n) {
    if (cp < 0) {
      out.append(text.substr(pos, n));
      return;
    }
    map(cp, out);
  });
  return out;
}

void append_code_point(utf8proc_int32_t cp, std::string& out) {
  utf8proc_uint8_t buffer[4];
  // utf8proc_encode_char returns the number of bytes it wrote, from 1 to 4, and only those are
  // appended.
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_decimal_digit(utf8proc_int32_t cp) {
  // The range check keeps the category lookup inside Unicode; decimal_digit_value also probes cp -
  // 1 through this.
  return cp >= 0 && cp <= 0x10FFFF && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND;
}

}  // namespace

std::string to_upper(std::string_view text) {
  // utf8proc_toupper is a one-to-one mapping, so 'ß' stays 'ß' rather than becoming "SS".
  return map_code_points(text, [](utf8proc_int32_t cp, std::string& out) { append_code_point(utf8proc_toupper(cp), out); });
}

std::string to_lower(std::string_view text) {
  return map_code_points(text, [](utf8proc_int32_t cp, std::string& out) { append_code_point(utf8proc_tolower(cp), out); });
}

std::string without_combining_marks(std::string_view text) {
  return map_code_points(text, [](utf8proc_int32_t cp, std::string& out) {
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME)
      return;
    append_code_point(cp, out);
  });
}

int decimal_digit_value(char32_t code_point) {
  const auto cp = static_cast<utf8proc_int32_t>(code_point);
  if (!is_decimal_digit(cp)) return -1;
  // Unicode keeps decimal digits in runs of ten, zero to nine, and some runs
  // touch (the five sets of mathematical digits): count from the start of
  // the whole block of digits, not from the nearest gap within ten.
  utf8proc_int32_t start = cp;
  while (is_decimal_digit(start - 1)) --start;
  // For ARABIC-INDIC DIGIT THREE (U+0663) the loop stops at U+0660, giving 3. For U+1D7D8 it walks
  // back to U+1D7CE, ten places, giving 0.
  return static_cast<int>((cp - start) % 10);
}

std::string ascii_digits(std::string_view text) {
  return map_code_points(text, [](utf8proc_int32_t cp, std::string& out) {
    // ASCII skips the lookup and is re-encoded as is; other digits become '0' plus their value.
    int value = cp < 0x80 ? -1 : decimal_digit_value(static_cast<char32_t>(cp));
    if (value >= 0)
      out.push_back(static_cast<char>('0' + value));
    else
      append_code_point(cp, out);
  });
}

}  // namespace arvendo
