#pragma once
// JSON state files: written whole through a sibling temporary file and one
// rename, so that readers see either the old or the new content.
#include <filesystem>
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
// The file's JSON value; nullopt when missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

}  // namespace arvendo
