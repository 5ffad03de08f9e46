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

// rename_no_replace for a whole folder that was just filled (a new version's
// tree). On Windows a scanner that opens the fresh executables in it makes
// the move fail with a sharing or access error for a moment: such a failure
// is retried for about ten seconds before it counts (detail::
// replace_retry_observer of platform/fs.h is told before each pause).
bool rename_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace arvendo
