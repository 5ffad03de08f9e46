/*
 * Tests the shared helpers: the JSON writer in its four forms, the strict JSON reader with its
 * rules on trailing content, depth and file size, the regex wrapper, ISO 8601 and HTTP date
 * handling, random ids, hashes and base64, atomic JSON file writes, and text normalisation. The
 * tests are independent. Those that touch files make their own temp folder, named with
 * new_request_id, and remove it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"

using namespace arvendo;
namespace fs = std::filesystem;

TEST(JsonWriter, Forms) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = "caf\u00e9";
  value["list"] = Json::array({true, nullptr, 1.5});
  value["empty"] = Json::object();
  EXPECT_EQ(dump_json(value, JSON_LINE),
            R"({"b": 1, "a": "caf\u00e9", "list": [true, null, 1.5], "empty": {}})");
  EXPECT_EQ(dump_json(value, JSON_LINE_UTF8),
            "{\"b\": 1, \"a\": \"caf\u00e9\", \"list\": [true, null, 1.5], \"empty\": {}}");
  EXPECT_EQ(dump_json(value, JSON_COMPACT), R"({"b":1,"a":"caf\u00e9","list":[true,null,1.5],"empty":{}})");
  EXPECT_EQ(dump_json(Json{{"k", Json::array({1, 2})}}, JSON_PRETTY), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  // Characters outside the BMP become surrogate pairs when escaped.
  EXPECT_EQ(dump_json(Json("\U0001F600"), JSON_LINE), R"("\ud83d\ude00")");
  // JSON_LINE also escapes the 0x7f control byte.
  EXPECT_EQ(dump_json(Json("\x7f"), JSON_LINE), R"("\u007f")");
}

TEST(JsonReader, StrictTypes) {
  auto v = parse_json(R"({"a": true, "b": 1, "c": 1.0})");
  ASSERT_TRUE(v);
  // is_integer rejects a boolean, and also 1.0, although its value is whole.
  EXPECT_FALSE(is_integer((*v)["a"]));
  EXPECT_TRUE(is_integer((*v)["b"]));
  EXPECT_FALSE(is_integer((*v)["c"]));
  EXPECT_FALSE(parse_json("{\"a\": }"));
  // has_exact_keys needs the same key set, with nothing missing and nothing extra.
  EXPECT_TRUE(has_exact_keys(*v, {"a", "b", "c"}));
  EXPECT_FALSE(has_exact_keys(*v, {"a", "b"}));
}

// One value and nothing after it but blanks. A NUL byte must not end the
// text early: a state file, pipe message or matrix answer with junk after a
// NUL is refused whole.
TEST(JsonReader, NothingMayFollowTheValue) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool whole;
  } cases[] = {
      {R"({"a": 1})", true},
      {" {\"a\": 1} \r\n\t", true},
      {R"("texto")", true},
      {R"({"a": "\u0000"})", true},  // an escaped NUL is a character like any other
      {"{\"a\": 1}\0"s, false},
      {"{\"a\": 1}\0junk"s, false},
      {"{\"a\": 1}\0{\"b\": 2}"s, false},
      {"{\"a\": \"x\0y\"}"s, false},  // raw NUL inside a string
      {"\0{\"a\": 1}"s, false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1}{"b": 2})", false},
      {R"({"a": 1},)", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    // PrintToString makes NUL bytes visible in a failure message.
    EXPECT_EQ(parse_json(c.text).has_value(), c.whole) << testing::PrintToString(c.text);
    if (!c.whole) {
      // The throwing reader must raise JsonTextError for every text the optional reader refuses.
      EXPECT_THROW(parse_json_text(c.text), JsonTextError) << testing::PrintToString(c.text);
    }
  }
  EXPECT_EQ((*parse_json(R"({"a": "\u0000"})"))["a"], std::string(1, '\0'));

  // State files come through the same reader.
  fs::path dir = fs::temp_directory_path() / ("arvendo-trailing-" + new_request_id());
  fs::create_directories(dir);
  // The std::string literal keeps the NUL and the bytes after it, so the file really holds the
  // junk.
  write_text_file(dir / "state.json", "{\"a\": 1}\0lixo"s);
  EXPECT_FALSE(read_json_file(dir / "state.json"));
  fs::remove_all(dir);
}

// Every JSON text the agent reads has the bounds of a matrix answer: depth
// 100 and, for a state file, 2,000,000 bytes, checked before it is read.
TEST(JsonReader, DepthAndSizeBounds) {
  // nested(n) gives n opening brackets, then n closing ones: nesting depth exactly n.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1)));
  EXPECT_FALSE(parse_json("{\"a\": " + nested(100000) + "}"));

  fs::path dir = fs::temp_directory_path() / ("arvendo-bounds-" + new_request_id());
  fs::create_directories(dir);
  // padded(size) is a JSON string literal of exactly size bytes, two quotes plus size - 2 letters.
  // exact.json therefore sits at the bound and over.json one byte past it.
  auto padded = [](size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  write_text_file(dir / "exact.json", padded(MAX_JSON_BYTES));
  write_text_file(dir / "over.json", padded(MAX_JSON_BYTES + 1));
  EXPECT_TRUE(read_json_file(dir / "exact.json"));
  EXPECT_FALSE(read_json_file(dir / "over.json"));
  // With a limit, read_file returns nullopt for a longer file instead of a truncated prefix.
  EXPECT_EQ(read_file(dir / "over.json", MAX_JSON_BYTES), std::nullopt);
  EXPECT_EQ(read_file(dir / "exact.json", MAX_JSON_BYTES)->size(), MAX_JSON_BYTES);
  fs::remove_all(dir);
}

TEST(Regex, UnicodeAndGroups) {
  Regex digits("\\d+");
  // \d matches non-ASCII decimal digits, not just 0-9.
  EXPECT_TRUE(digits.full_match("\xd9\xa1\xd9\xa2"));  // Arabic-Indic digits
  EXPECT_FALSE(digits.full_match("12a"));
  Regex lookbehind("(?<=R\\$ )([0-9]+),([0-9]{2})");
  auto m = lookbehind.search("Total R$ 123,45");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "123");
  EXPECT_EQ(m->str(2), "45");
  auto all = Regex("[0-9]{4}-[0-9]{2}").find_all("2024-05 e 2024-04; 2023-12");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].str(), "2023-12");
  EXPECT_TRUE(Regex("acesso negado", Regex::CASELESS).contains("ACESSO NEGADO"));
  EXPECT_FALSE(digits.contains("\xff\xfe"));  // invalid UTF-8 never matches
  // A malformed pattern throws at construction.
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Time, ReadAndWrite) {
  auto t = parse_iso8601("2026-12-16T11:34:14.5+00:00");
  ASSERT_TRUE(t);
  // Fractions print with six digits. An offset of -180 minutes gives 08:34 at -03:00.
  EXPECT_EQ(format_iso8601(*t), "2026-12-16T11:34:14.500000+00:00");
  EXPECT_EQ(format_iso8601(*t, -180), "2026-12-16T08:34:14.500000-03:00");
  // A time without a fraction prints none, and Z is written as +00:00.
  EXPECT_EQ(format_iso8601(*parse_iso8601("2026-12-16T11:34:14Z")), "2026-12-16T11:34:14+00:00");
  // An offset without a colon is accepted: 11:34 at +01:30 is 10:04 UTC.
  EXPECT_EQ(parse_iso8601("2026-12-16T11:34+0130"), parse_iso8601("2026-12-16T10:04:00Z"));
  // Refused: no offset, a bare date, hour 25, and trailing text.
  for (const char* bad : {"2026-12-16T11:34:14", "2026-12-16", "2026-12-16T25:00:00Z", "2026-12-16T11:34:14+00:00x"})
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  // The three HTTP date forms all give the same instant. The two-digit year 94 is read as 1994.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), parse_iso8601("1994-11-06T08:49:37Z"));
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), parse_iso8601("1994-11-06T08:49:37Z"));
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), parse_iso8601("1994-11-06T08:49:37Z"));
  EXPECT_FALSE(parse_http_date("120"));
}

TEST(Crypto, IdsHashesBase64) {
  // Fixed lengths of 32, 48 and 64 characters.
  EXPECT_EQ(new_request_id().size(), 32u);
  EXPECT_EQ(new_ticket().size(), 48u);
  EXPECT_EQ(new_nonce().size(), 64u);
  EXPECT_NE(new_request_id(), new_request_id());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Whitespace, missing or extra padding, padding in the wrong place and the remaining malformed
  // forms are all refused.
  for (const char* bad : {"Zm9vYmFy\n", "Zm9v YmFy", "Zm9vYg", "Zm9vYg=", "Zm9vYg===", "=Zm9", "Zm9vYh==", "Zm=v"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Files, AtomicJsonAndFileHash) {
  fs::path dir = fs::temp_directory_path() / ("arvendo-common-" + new_request_id());
  fs::create_directories(dir);
  fs::path target = dir / "batch-status.json";
  // Only the last extension is replaced, so result.private.json becomes result.private.tmp.
  EXPECT_EQ(sibling_temporary(target), dir / "batch-status.tmp");
  EXPECT_EQ(sibling_temporary(dir / "result.private.json"), dir / "result.private.tmp");
  write_json_file(target, Json{{"a", 1}});
  write_json_file(target, Json{{"a", 2}});
  // The second write replaced the first, in line form with a space after the colon.
  EXPECT_EQ(read_file(target), R"({"a": 2})");
  // The temporary is gone once the write completes.
  EXPECT_FALSE(fs::exists(dir / "batch-status.tmp"));
  std::string big(3 * (1 << 20) + 17, 'x');
  write_text_file(dir / "big.bin", big);
  // The file hash over 3 MiB plus 17 bytes must equal the hash of the same bytes in memory.
  EXPECT_EQ(sha256_file(dir / "big.bin"), sha256_hex(big));
  // A missing file throws filesystem_error instead of yielding a hash.
  EXPECT_THROW(sha256_file(dir / "missing"), fs::filesystem_error);
  fs::remove_all(dir);
}

TEST(Text, NormaliseAndSpaces) {
  // NFKD splits ç into c plus a combining cedilla and maps the full-width letter to ASCII A.
  EXPECT_EQ(nfkd("\u00e7"), "c\u0327");
  EXPECT_EQ(nfkd("\uff21"), "A");  // full-width letter
  EXPECT_EQ(casefold("SA\u00c3O"), "sa\u00e3o");
  // An em space counts as space.
  EXPECT_TRUE(has_space_or_control("a\u2003b"));
  EXPECT_FALSE(has_space_or_control("abc"));
  // strip also removes the no-break space at the end.
  EXPECT_EQ(strip("  a b\u00a0"), "a b");
  // Counts code points, not bytes: é is two bytes but adds one, so the total is 2.
  EXPECT_EQ(utf8_length("a\u00e9"), 2u);
}
