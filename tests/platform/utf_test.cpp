// The UTF-8 <-> UTF-16 conversion that every Windows call of the platform
// layer goes through (and PowerShell's -EncodedCommand above it).
#include <gtest/gtest.h>

#include "base/utf.h"

using namespace arvendo;

TEST(Utf, RoundTripsEveryPlane) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Arvendo", u"Arvendo"},
      {"Jos\xc3\xa9 Concei\xc3\xa7\xc3\xa3o", u"Jos\u00e9 Concei\u00e7\u00e3o"},
      {"\xe2\x82\xac 100", u"\u20ac 100"},                   // three bytes
      {"\xf0\x9f\x93\x84.pdf", u"\U0001F4C4.pdf"},            // a surrogate pair
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},  // the ends of the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
  }
#ifdef _WIN32
  EXPECT_EQ(utf16_from_utf8<wchar_t>("S\xc3\xa3o Paulo"), L"S\u00e3o Paulo");
  EXPECT_EQ(utf8_from_utf16(std::wstring_view(L"S\u00e3o Paulo")), "S\xc3\xa3o Paulo");
#endif
}

TEST(Utf, InvalidUtf8IsRefusedNotGuessed) {
  for (const char* bad : {
           "\x80",              // a stray continuation byte
           "a\xc3",             // cut short
           "\xc3(",             // a missing continuation byte
           "\xc0\xaf",          // an overlong '/'
           "\xe0\x80\xaf",      // an overlong '/' in three bytes
           "\xed\xa0\x80",      // an encoded surrogate
           "\xf4\x90\x80\x80",  // above U+10FFFF
           "\xff",
       }) {
    EXPECT_THROW(utf16_from_utf8(bad), std::invalid_argument) << bad;
  }
}

TEST(Utf, LoneSurrogatesBecomeTheReplacementCharacter) {
  // Windows names may hold them; they must not break the text around them.
  const char16_t high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t low[] = {0xDC04, u'c', 0};
  EXPECT_EQ(utf8_from_utf16(std::u16string_view(high)), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_from_utf16(std::u16string_view(low)), "\xef\xbf\xbd" "c");
}

TEST(Utf, PathsCarryUtf8BothWays) {
  const std::string name = "Usu\xc3\xa1rios/Jos\xc3\xa9/\xf0\x9f\x93\x84.pdf";
  std::filesystem::path path = path_from_utf8(name);
  EXPECT_EQ(utf8_from_path(path.filename()), "\xf0\x9f\x93\x84.pdf");
  EXPECT_EQ(utf8_from_path(path.parent_path().filename()), "Jos\xc3\xa9");
  EXPECT_EQ(path_from_utf8(utf8_from_path(path)), path);
}
