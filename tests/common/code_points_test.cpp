#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

using namespace arvendo;

TEST(CodePoints, DigitsOfAnyScriptBecomeAscii) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"2024-05", "2024-05"},
      {"\u0662\u0660\u0662\u0664", "2024"},              // Arabic-Indic
      {"\u06f2\u06f0\u06f2\u06f4", "2024"},              // Extended Arabic-Indic
      {"\u0968\u0966\u0968\u096a", "2024"},              // Devanagari
      {"\uff12\uff10\uff12\uff14", "2024"},              // fullwidth
      {"\U0001D7D0\U0001D7CE\U0001D7D0\U0001D7D2", "2024"},  // mathematical bold, first of five touching runs
      {"\U0001D7DA\U0001D7D8\U0001D7DA\U0001D7DC", "2024"},  // double-struck, right after the bold nine
      {"\U0001D7FF\U0001D7F6", "90"},                    // monospace, the last run
      {"R$ \u0661.\u0662\u0663\u0664,\u0665\u0666", "R$ 1.234,56"},
      {"\u00b2\u2155\u2167", "\u00b2\u2155\u2167"},      // superscripts, fractions, numerals are not decimal digits
      {"a\xff" "1", "a\xff" "1"},                         // invalid bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_digits(c.input), c.expected) << c.input;

  EXPECT_EQ(decimal_digit_value(U'7'), 7);
  EXPECT_EQ(decimal_digit_value(U'\U0001D7D8'), 0);
  EXPECT_EQ(decimal_digit_value(U'\U0001D7D7'), 9);
  EXPECT_EQ(decimal_digit_value(U'x'), -1);
  EXPECT_EQ(decimal_digit_value(U'\u00b2'), -1);
}

TEST(CodePoints, CaseAndMarks) {
  EXPECT_EQ(to_upper("mai/2024 a\u00e7\u00e3o"), "MAI/2024 A\u00c7\u00c3O");
  EXPECT_EQ(to_lower("INDISPON\u00cdVEL"), "indispon\u00edvel");
  EXPECT_EQ(without_combining_marks(nfkd("Indispon\u00edvel n\u00e3o")), "Indisponivel nao");
  EXPECT_EQ(to_upper("a\xfe" "b"), "A\xfe" "B");
}
