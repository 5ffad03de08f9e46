#pragma once
// Giving a finished temporary file its final name without ever replacing an
// entry of that name. PDFs and copies are published this way: a kill leaves
// either no file or the whole file under the final name, never a torn one.
#include <filesystem>

namespace arvendo {

// Moves `from` to `to` in one step unless an entry named `to` exists (a file,
// folder or link); the move is made durable. Returns false, leaving `from` in
// place, when `to` exists; throws std::filesystem::filesystem_error on any
// other failure. Both names must be on the same volume.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace arvendo
