/*
 * Serialises Json values in the forms JsonFormat describes, and parses text under a NUL check and
 * a nesting bound. write recurses over objects and arrays, placing separators and indentation
 * itself. It leaves scalars and keys to the library's dump, so ordered_json key order is kept.
 * parse_json_text turns every parser failure into JsonTextError, and parse_json reduces that to
 * nullopt.
 */
#include "common/json.h"

#include <algorithm>

namespace arvendo {
namespace {

void write(std::string& out, const Json& value, const JsonFormat& format, int depth) {
  const bool pretty = format.indent >= 0;
  // Pretty output puts each item on its own line, so only the one-line forms add a blank after
  // commas. Under JSON_PRETTY, {"a":[1,2]} becomes "a": [ indented by 2, then 1, and 2 each on a
  // line indented by 4, then ] at 2.
  const std::string item_sep = pretty ? "," : (format.spaced ? ", " : ",");
  const std::string key_sep = (format.spaced || pretty) ? ": " : ":";
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(format.indent * level), ' ');
  };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      if (pretty) newline(depth + 1);
      // With the replace handler, invalid UTF-8 in a key or string is written as U+FFFD instead of
      // throwing.
      out += Json(it.key()).dump(-1, ' ', format.ensure_ascii, Json::error_handler_t::replace);
      out += key_sep;
      write(out, it.value(), format, depth + 1);
    }
    if (pretty) newline(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += item_sep;
      first = false;
      if (pretty) newline(depth + 1);
      write(out, element, format, depth + 1);
    }
    if (pretty) newline(depth);
    out += ']';
  } else {
    out += value.dump(-1, ' ', format.ensure_ascii, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_json(const Json& value, JsonFormat format) {
  std::string out;
  write(out, value, format, 0);
  return out;
}

namespace {
struct TooDeep {};
}  // namespace

Json parse_json_text(std::string_view text, int max_depth) {
  // The NUL position is reported counting from 1.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw JsonTextError("byte nulo na posicao " + std::to_string(nul + 1), false);
  // The parser keeps its own stack; the bound stops it before any deep value
  // is built. It counts the levels around a value from 0.
  auto bounded = [max_depth](int depth, Json::parse_event_t, Json&) {
    // Throwing a private type aborts the parse at once and cannot be caught as a Json::exception.
    // With the default bound of 100, any event at depth 100 refuses the text.
    if (depth >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bounded);
  } catch (const TooDeep&) {
    throw JsonTextError("JSON aninhado demais", true);
  } catch (const Json::exception& e) {
    throw JsonTextError(e.what(), false);
  }
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return parse_json_text(text);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

bool has_exact_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return object.contains(std::string(key)); });
}

}  // namespace arvendo
