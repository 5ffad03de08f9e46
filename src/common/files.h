#pragma once
// JSON state files: written whole through a sibling temporary file and one
// rename, so that readers see either the old or the new content.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace arvendo {

// "batch-status.json" -> "batch-status.tmp"; "result.private.json" -> "result.private.tmp".
std::filesystem::path sibling_temporary(const std::filesystem::path& target);

void write_json_file(const std::filesystem::path& target, const Json& value, JsonFormat format = JSON_LINE_UTF8);
void write_text_file(const std::filesystem::path& target, std::string_view text);

// The whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The same for a file of at most `limit` bytes; a larger one is nullopt and is
// never read whole.
std::optional<std::string> read_file(const std::filesystem::path& path, size_t limit);
// A JSON state file's value, read with the bounds of a matrix answer
// (MAX_JSON_BYTES, MAX_JSON_DEPTH); nullopt when missing, unreadable, too
// large, too deep or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// What publishing a PDF or copy under its final name found.
enum class Published { created, same_content, different_content };

// Writes `bytes` to a fresh temporary beside `target`, flushes it, and gives
// it the name `target` only when that name is free, so a kill never leaves a
// torn file under the final name. An existing file holding exactly `bytes` is
// kept (same_content); one holding a strict beginning of them is the remains
// of an earlier interrupted write and is replaced; anything else under the
// name is left alone (different_content). The temporary never survives a
// failure. `target` itself must not be a link (callers refuse links first).
// `before_publish` sees the flushed temporary just before it takes the name.
Published publish_new_file(const std::filesystem::path& target, std::string_view bytes,
                           const std::function<void(const std::filesystem::path&)>& before_publish = {});

}  // namespace arvendo
