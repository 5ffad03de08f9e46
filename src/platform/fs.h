#pragma once
// File operations whose safety depends on the operating system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace arvendo {

// Writes `bytes` to `temporary` (truncating), flushes it to disk, then moves
// it over `target` in one step. The temporary never survives a failure.
void replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
                             std::string_view bytes);

// Moves `from` over `to` in one step (an existing `to` is replaced) and makes
// the move durable. On Windows a reader that holds `to` open with delete
// sharing does not stop the move (where the file system can replace an open
// file), and a conflict with a reader without it (an antivirus scan, an
// indexer) is retried for about two seconds before it counts as a failure.
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` exclusively with `bytes`, flushed to disk. Returns false when
// the file already exists (nothing is written); throws on other failures.
bool create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Identity of a file (volume and index): the same file under two names, or a
// file replaced between two looks, can be told apart.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);  // follows nothing: lstat-like

// A symbolic link; on Windows also a junction (mount point). Other Windows
// reparse points, such as cloud files on the Desktop and in Documents, are
// ordinary files.
bool is_link_or_junction(const std::filesystem::path& path);

// One entry of a folder, as the folder itself records it: a link or junction
// is a link whatever it names, and nothing is followed.
enum class EntryKind { file, folder, link, other };
struct FolderEntry {
  std::filesystem::path path;  // the folder's path joined with the entry's name
  EntryKind kind;
};

// What a folder holds, one level deep, in no particular order. On Windows
// any length of path works (the C runtime's own listing silently lists the
// working folder instead beyond 260 characters). The first form throws
// filesystem_error; the second leaves `error` set and returns nothing.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder, std::error_code& error);

// Removes a file, a link or junction (never what it names), or a folder with
// all it holds, going into no link or junction on the way. Any length of path.
// A path that does not exist is not an error. Whatever can be removed is;
// `error` keeps the first failure. Returns how many entries went.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error);

// `path` lies strictly below `folder` by its names alone (no "..", no other
// root), and neither `path` nor any folder between the two is a link or
// junction. The check for a path named from outside that must stay inside a
// folder: std::filesystem on Windows resolves no link or junction, so
// comparing resolved paths alone lets one in the middle of the path through.
bool stays_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Restricts a file or folder to its owner: 0600/0700 on Linux; on Windows a
// protected DACL with one full-control entry for the current user (inherited
// by what a folder later holds). A link or junction is refused, not followed.
void make_owner_only(const std::filesystem::path& path);

namespace detail {
// Windows: called on the replacing thread before each pause of that retry,
// so that a test can end the conflict it set up at a known moment.
inline std::function<void()> replace_retry_observer;
#ifdef _WIN32
// The rename that replaces a file a reader holds is tried where the system
// has it (Windows 10 1709 on); the classic move is taken instead only when
// the failure says the volume lacks it, never to hide another failure.
bool version_has_posix_rename(unsigned long major, unsigned long build);
bool posix_rename_unsupported(unsigned long code, std::wstring_view file_system);
#endif
}  // namespace detail

}  // namespace arvendo
