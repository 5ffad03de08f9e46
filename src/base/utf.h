#pragma once
// UTF-8 <-> UTF-16 and paths as UTF-8 text. Header-only and free of any
// system API, so that the platform layer (whose Windows side speaks UTF-16)
// and everything above it share one conversion; common/text.h re-exports it.
//
// Every narrow string in this program is UTF-8. A plain std::string taken
// from or given to std::filesystem::path would mean the ANSI code page on
// Windows, which cannot name every file a user may have: convert with
// path_from_utf8 / utf8_from_path instead of path(std::string) / .string().
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace arvendo {

// UTF-16 text in any 16-bit character type (char16_t; wchar_t on Windows).
// Invalid UTF-8 (a stray or missing continuation byte, an overlong form, an
// encoded surrogate, a code point above U+10FFFF) throws std::invalid_argument:
// a name that cannot be converted must not turn into another name.
template <class Char = char16_t>
  requires(sizeof(Char) == 2)
std::basic_string<Char> utf16_from_utf8(std::string_view text) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  auto bad = [] { throw std::invalid_argument("text is not valid UTF-8"); };
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t code = 0;
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<Char>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F, length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F, length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07, length = 4, minimum = 0x10000;
    } else {
      bad();
    }
    if (text.size() - i < length) bad();
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) bad();
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) bad();
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<Char>(0xD800 + (code >> 10)));
      out.push_back(static_cast<Char>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<Char>(code));
    }
    i += length;
  }
  return out;
}

// UTF-8 of UTF-16 text. A lone surrogate (possible in Windows names and
// variables) becomes U+FFFD.
template <class Char>
  requires(sizeof(Char) == 2)
std::string utf8_from_utf16(std::basic_string_view<Char> text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](char32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char32_t>(static_cast<uint16_t>(text[i]));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const auto low = static_cast<char32_t>(static_cast<uint16_t>(text[i + 1]));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

inline std::string utf8_from_utf16(std::u16string_view text) { return utf8_from_utf16<char16_t>(text); }

// Paths as UTF-8 text and back.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace arvendo
