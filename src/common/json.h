#pragma once
// JSON values keep their key order; one writer knows every output form we use.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace arvendo {

using Json = nlohmann::ordered_json;

struct JsonFormat {
  int indent = -1;            // -1: one line
  bool ensure_ascii = true;   // non-ASCII as \uXXXX escapes, else as themselves
  bool spaced = true;         // one line with ", " and ": " (else "," and ":")
};

// One line, blanks after separators, non-ASCII escaped: {"a": 1, "b": "\u00e9"}
inline constexpr JsonFormat JSON_LINE{-1, true, true};
// One line, blanks after separators, UTF-8 as itself.
inline constexpr JsonFormat JSON_LINE_UTF8{-1, false, true};
// Indented by 2, non-ASCII escaped.
inline constexpr JsonFormat JSON_PRETTY{2, true, true};
// Indented by 2, UTF-8 as itself.
inline constexpr JsonFormat JSON_PRETTY_UTF8{2, false, true};
// Compact: no blanks at all, non-ASCII escaped.
inline constexpr JsonFormat JSON_COMPACT{-1, true, false};
inline constexpr JsonFormat JSON_COMPACT_UTF8{-1, false, false};

std::string dump_json(const Json& value, JsonFormat format = JSON_LINE);

// The bounds of every JSON text the agent reads: a matrix answer, and every
// state file of the data root (journals, receipts, preferences, markers).
inline constexpr size_t MAX_JSON_BYTES = 2000000;
inline constexpr int MAX_JSON_DEPTH = 100;

// Why a text is not one complete JSON value: the parser's description, and
// whether it was the depth bound that refused it.
class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(const std::string& what, bool too_deep) : std::runtime_error(what), too_deep_(too_deep) {}
  bool too_deep() const { return too_deep_; }

 private:
  bool too_deep_;
};

// Parses a text that must be exactly one JSON value, with nothing after it but
// blanks, nesting at most `max_depth` levels (a deeper value would exhaust the
// stack when copied or compared). A NUL byte anywhere refuses the text: a
// JSON text never holds one raw, and the parser would take it as the end of
// the input, accepting whatever follows. Throws JsonTextError.
Json parse_json_text(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The same as a value or nothing.
std::optional<Json> parse_json(std::string_view text);

// Strict type tests: a JSON boolean is never an integer, an integer never a float.
inline bool is_integer(const Json& v) { return v.is_number_integer(); }
inline bool is_text(const Json& v) { return v.is_string(); }

// True when `object` is a JSON object whose key set equals `keys` exactly.
bool has_exact_keys(const Json& object, std::initializer_list<std::string_view> keys);

}  // namespace arvendo
