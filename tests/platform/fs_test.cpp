#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "support.h"
#include "support/links.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace arvendo;
using testing_support::read_all;

TEST(Fs, ReplaceAtomicallySwapsContentAndLeavesNoTemporary) {
  testing_support::ScratchFolder folder;
  auto target = folder / "state.json";
  auto temporary = folder / "state.tmp";
  replace_file_atomically(target, temporary, "{\"a\":1}");
  EXPECT_EQ(read_all(target), "{\"a\":1}");
  testing_support::write_all(temporary, "stale leftover that is longer than the new content");
  replace_file_atomically(target, temporary, "{}");
  EXPECT_EQ(read_all(target), "{}");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // A target that cannot be replaced (a non-empty folder) keeps no temporary.
  fs::create_directories(folder / "busy" / "inside");
  EXPECT_THROW(replace_file_atomically(folder / "busy", temporary, "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_directory(folder / "busy" / "inside"));
}

TEST(Fs, RenameReplacingOverwrites) {
  testing_support::ScratchFolder folder;
  testing_support::write_all(folder / "a", "new");
  testing_support::write_all(folder / "b", "old");
  rename_replacing(folder / "a", folder / "b");
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_EQ(read_all(folder / "b"), "new");
  EXPECT_THROW(rename_replacing(folder / "a", folder / "b"), fs::filesystem_error);
}

TEST(Fs, ExclusiveCreateNeverOverwrites) {
  testing_support::ScratchFolder folder;
  auto path = folder / "bill.pdf";
  EXPECT_TRUE(create_file_exclusive(path, "first"));
  EXPECT_FALSE(create_file_exclusive(path, "second"));
  EXPECT_EQ(read_all(path), "first");
  EXPECT_TRUE(create_file_exclusive(folder / "empty.pdf", ""));
  EXPECT_EQ(fs::file_size(folder / "empty.pdf"), 0u);
  EXPECT_THROW(create_file_exclusive(folder / "no-folder" / "x.pdf", "x"), fs::filesystem_error);
}

TEST(Fs, IdentityTellsFilesApart) {
  testing_support::ScratchFolder folder;
  auto a = folder / "a.txt";
  auto b = folder / "b.txt";
  testing_support::write_all(a, "same");
  testing_support::write_all(b, "same");
  auto first = file_identity(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 4u);
  EXPECT_EQ(file_identity(a), first) << "looking twice sees the same file";
  auto other = file_identity(b);
  ASSERT_TRUE(other);
  EXPECT_EQ(first->volume, other->volume);
  EXPECT_NE(first->index, other->index);

  // Same name, new file: replacement is visible.
  replace_file_atomically(a, folder / "a.tmp", "same");
  auto replaced = file_identity(a);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->index, first->index);

  // A second name of the same file (hard link) has the same identity.
  fs::create_hard_link(b, folder / "b-link.txt");
  EXPECT_EQ(file_identity(folder / "b-link.txt")->index, other->index);

  EXPECT_FALSE(file_identity(folder / "missing"));
  EXPECT_TRUE(file_identity(folder.path()));
}

using test::make_link;

TEST(Fs, LinksAndJunctionsAreDetectedNotFollowed) {
  testing_support::ScratchFolder folder;
  fs::create_directories(folder / "real");
  testing_support::write_all(folder / "real" / "file.txt", "x");
  EXPECT_FALSE(is_link_or_junction(folder / "real"));
  EXPECT_FALSE(is_link_or_junction(folder / "real" / "file.txt"));
  EXPECT_FALSE(is_link_or_junction(folder / "missing"));

  if (test::planted(test::make_junction(folder / "real", folder / "junction"), "junction", true)) {
    EXPECT_TRUE(is_link_or_junction(folder / "junction"));
  }
  if (auto why = test::link_skip(make_link(folder / "real", folder / "dir-link"))) GTEST_SKIP() << *why;
  ASSERT_FALSE(make_link(folder / "real" / "file.txt", folder / "file-link"));
  EXPECT_TRUE(is_link_or_junction(folder / "dir-link"));
  EXPECT_TRUE(is_link_or_junction(folder / "file-link"));
  // The link's own identity, not its target's.
  EXPECT_NE(file_identity(folder / "file-link"), file_identity(folder / "real" / "file.txt"));
  EXPECT_THROW(make_owner_only(folder / "file-link"), fs::filesystem_error);
}

// A folder deep in a user's documents: past 260 characters it is listed
// (Windows' C runtime lists the working folder in its place) and removed.
TEST(Fs, FoldersBeyondTwoHundredSixtyCharactersAreListedAndRemoved) {
  testing_support::ScratchFolder folder;
  fs::path deep = folder.path();
  int levels = 0;
  for (; deep.native().size() <= 300; ++levels) deep /= "pasta com um nome comprido " + std::to_string(levels);
  fs::create_directories(deep / "sub");
  testing_support::write_all(deep / "a.pdf", "a");
  testing_support::write_all(deep / "b.pdf", "b");

  std::map<std::string, EntryKind> listed;
  for (const FolderEntry& entry : list_folder(deep)) {
    EXPECT_EQ(entry.path.parent_path(), deep);
    listed[utf8_from_path(entry.path.filename())] = entry.kind;
  }
  EXPECT_EQ(listed, (std::map<std::string, EntryKind>{
                        {"a.pdf", EntryKind::file}, {"b.pdf", EntryKind::file}, {"sub", EntryKind::folder}}));

  const fs::path top = folder / "pasta com um nome comprido 0";
  std::error_code error;
  EXPECT_EQ(remove_tree(top, error), static_cast<std::uintmax_t>(levels + 3));
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(remove_tree(top, error), 0u) << "a path that is gone is no error";
  EXPECT_FALSE(error);
  EXPECT_THROW(list_folder(top), fs::filesystem_error);
  list_folder(top, error);
  EXPECT_TRUE(error);
}

// A path stays inside a folder by its names, and with no link or junction
// anywhere between the two: not only at its last step.
TEST(Fs, StaysInsideRefusesEveryLinkOnTheWay) {
  testing_support::ScratchFolder folder;
  const fs::path work = folder / "work";
  fs::create_directories(work / "sub");
  fs::create_directories(folder / "outside");
  testing_support::write_all(work / "sub" / "a.pdf", "a");
  testing_support::write_all(folder / "outside" / "b.pdf", "b");
  struct Row {
    fs::path path;
    bool inside;
  };
  const std::vector<Row> lexical = {
      {work / "sub" / "a.pdf", true},  {work / "sub" / "." / "a.pdf", true}, {work / "missing.pdf", true},
      {work, false},                   {work / "..", false},                {work / ".." / "outside" / "b.pdf", false},
      {folder / "outside", false},     {fs::path("relative.pdf"), false},
  };
  for (const Row& row : lexical) EXPECT_EQ(stays_inside(work, row.path), row.inside) << row.path;

  if (test::planted(test::make_junction(folder / "outside", work / "junction"), "junction in the middle", true)) {
    EXPECT_FALSE(stays_inside(work, work / "junction" / "b.pdf")) << "a junction in the middle";
    EXPECT_FALSE(stays_inside(work, work / "junction")) << "a junction at the end";
  }
  if (auto why = test::link_skip(make_link(folder / "outside", work / "middle"))) GTEST_SKIP() << *why;
  ASSERT_FALSE(make_link(folder / "outside" / "b.pdf", work / "sub" / "last.pdf"));
  EXPECT_FALSE(stays_inside(work, work / "middle" / "b.pdf")) << "a link in the middle";
  EXPECT_FALSE(stays_inside(work, work / "middle")) << "a link at the end";
  EXPECT_FALSE(stays_inside(work, work / "sub" / "last.pdf"));
  EXPECT_TRUE(stays_inside(work, work / "sub" / "a.pdf"));
}

// Removing a tree removes the links in it, never what they name.
TEST(Fs, RemoveTreeGoesIntoNoLink) {
  testing_support::ScratchFolder folder;
  fs::create_directories(folder / "outside" / "kept");
  testing_support::write_all(folder / "outside" / "kept" / "bill.pdf", "x");
  fs::create_directories(folder / "tree" / "nested");
  testing_support::write_all(folder / "tree" / "nested" / "own.txt", "y");
  // A junction nested in the tree: removed, what lies behind it kept.
  {
    fs::create_directories(folder / "junction-tree" / "nested");
    const bool made = test::planted(
        test::make_junction(folder / "outside", folder / "junction-tree" / "nested" / "junction"), "nested junction", true);
    std::error_code error;
    EXPECT_EQ(remove_tree(folder / "junction-tree", error), made ? 3u : 2u);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(fs::exists(folder / "junction-tree"));
    EXPECT_EQ(read_all(folder / "outside" / "kept" / "bill.pdf"), "x");
  }
  if (auto why = test::link_skip(make_link(folder / "outside", folder / "tree" / "nested" / "folder-link")))
    GTEST_SKIP() << *why;
  ASSERT_FALSE(make_link(folder / "outside" / "kept" / "bill.pdf", folder / "tree" / "file-link"));

  std::map<std::string, EntryKind> listed;
  for (const FolderEntry& entry : list_folder(folder / "tree" / "nested"))
    listed[utf8_from_path(entry.path.filename())] = entry.kind;
  EXPECT_EQ(listed, (std::map<std::string, EntryKind>{{"folder-link", EntryKind::link}, {"own.txt", EntryKind::file}}));

  std::error_code error;
  EXPECT_EQ(remove_tree(folder / "tree", error), 5u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(fs::exists(folder / "tree"));
  EXPECT_EQ(read_all(folder / "outside" / "kept" / "bill.pdf"), "x");
}

TEST(Fs, OwnerOnlyRemovesEveryoneElse) {
  testing_support::ScratchFolder folder;
  auto file = folder / "secret.bin";
  testing_support::write_all(file, "x");
  fs::create_directories(folder / "private");
  make_owner_only(file);
  make_owner_only(folder / "private");
#ifdef _WIN32
  // One protected DACL with one entry: full control for the current user
  // (not under Wine: test::WindowsSkip::file_dacls).
  bool under_wine = test::under_wine();
  for (const auto& path : {file, folder / "private"}) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    if (!under_wine) {
      EXPECT_EQ(dacl->AceCount, 1);
    }
    LocalFree(descriptor);
  }
#else
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder / "private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
  EXPECT_EQ(read_all(file), "x") << "the owner still reads it";
  EXPECT_THROW(make_owner_only(folder / "missing"), fs::filesystem_error);
}

#ifdef _WIN32
namespace {

// Gives `path` a reparse point that names no other file: a third-party tag,
// not a name surrogate, like the cloud files of OneDrive and its kind.
std::error_code add_content_reparse_point(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
  std::vector<BYTE> buffer(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
  auto* data = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buffer.data());
  data->ReparseTag = 0x00000123;
  data->ReparseDataLength = 4;
  data->ReparseGuid = GUID{0x6b1d6a3e, 0x51c4, 0x4f3a, {0x9e, 0x12, 0x6a, 0x0c, 0x3d, 0x8e, 0x77, 0x21}};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(file, FSCTL_SET_REPARSE_POINT, data, static_cast<DWORD>(buffer.size()), nullptr, 0,
                            &returned, nullptr);
  std::error_code error;
  if (!ok) error = {static_cast<int>(GetLastError()), std::system_category()};
  CloseHandle(file);
  return error;
}

}  // namespace

// A file on a cloud-synced Desktop is a reparse point without link meaning:
// it must be read and accepted like any other file.
TEST(Fs, ReparsePointsThatNameNoOtherFileAreOrdinaryFiles) {
  if (auto why = test::windows_skip(test::WindowsSkip::reparse_points)) GTEST_SKIP() << *why;
  testing_support::ScratchFolder folder;
  auto file = folder / "fatura.pdf";
  testing_support::write_all(file, "%PDF-1.4 content");
  if (auto error = add_content_reparse_point(file)) GTEST_SKIP() << "no reparse point here: " << error.value();
  ASSERT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_FALSE(is_link_or_junction(file));
  ReadOnlyFile opened(file);
  EXPECT_TRUE(opened.is_regular());
  EXPECT_EQ(opened.read_up_to(100), "%PDF-1.4 content");
  EXPECT_NO_THROW(make_owner_only(file));
}

// The classic move stands in for the POSIX rename only where the volume
// says it lacks it; an unknown-class answer from NTFS is a failure to report.
TEST(Fs, PosixRenameFallsBackOnlyWhereTheVolumeLacksIt) {
  struct Case {
    unsigned long major, build;
    bool has;
  };
  for (const Case& c : {Case{6, 7601, false}, Case{10, 14393, false}, Case{10, 16299, true}, Case{10, 22631, true},
                        Case{11, 0, true}})
    EXPECT_EQ(detail::version_has_posix_rename(c.major, c.build), c.has) << c.major << "." << c.build;
  struct Answer {
    DWORD code;
    const wchar_t* file_system;
    bool unsupported;
  };
  for (const Answer& a : {Answer{ERROR_INVALID_PARAMETER, L"FAT32", true}, Answer{ERROR_INVALID_PARAMETER, L"exFAT", true},
                          Answer{ERROR_INVALID_PARAMETER, L"", true}, Answer{ERROR_INVALID_PARAMETER, L"NTFS", false},
                          Answer{ERROR_INVALID_PARAMETER, L"ReFS", false}, Answer{ERROR_NOT_SUPPORTED, L"NTFS", true},
                          Answer{ERROR_INVALID_FUNCTION, L"NTFS", true}, Answer{ERROR_ACCESS_DENIED, L"FAT32", false},
                          Answer{ERROR_SHARING_VIOLATION, L"NTFS", false}, Answer{ERROR_DISK_FULL, L"NTFS", false}})
    EXPECT_EQ(detail::posix_rename_unsupported(a.code, a.file_system), a.unsupported)
        << a.code << " " << utf8_from_path(fs::path(a.file_system));
}

// An antivirus or indexer that holds a state file open without delete
// sharing only delays a replace.
TEST(Fs, ReplaceWaitsOutAShortSharingConflict) {
  testing_support::ScratchFolder folder;
  auto target = folder / "state.json";
  testing_support::write_all(target, "old");
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  int retries = 0;
  detail::replace_retry_observer = [&] {
    // The conflict ends after the first refused attempt.
    if (++retries == 1) CloseHandle(reader);
  };
  EXPECT_NO_THROW(replace_file_atomically(target, folder / "state.tmp", "new"));
  detail::replace_retry_observer = nullptr;
  if (retries == 0) CloseHandle(reader);  // this file system replaced an open file at once
  EXPECT_EQ(read_all(target), "new");
  EXPECT_FALSE(fs::exists(folder / "state.tmp"));
}

TEST(Fs, ReplaceGivesUpOnALastingConflictAndKeepsTheOldFile) {
  testing_support::ScratchFolder folder;
  auto target = folder / "state.json";
  testing_support::write_all(target, "old");
  // No sharing at all: not even a POSIX rename may replace it.
  HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  int retries = 0;
  detail::replace_retry_observer = [&] { ++retries; };
  EXPECT_THROW(replace_file_atomically(target, folder / "state.tmp", "new"), fs::filesystem_error);
  detail::replace_retry_observer = nullptr;
  CloseHandle(holder);
  EXPECT_GT(retries, 3) << "a sharing conflict is retried";
  EXPECT_EQ(read_all(target), "old");
  EXPECT_FALSE(fs::exists(folder / "state.tmp"));
}
#endif

// State is read through the shared reader, so a writer replacing the file
// while we read it is not refused (on Windows: delete sharing), and the
// reader keeps what it opened.
TEST(Fs, ReplaceWhileTheSharedReaderHoldsTheFile) {
  if (auto why = test::windows_skip(test::WindowsSkip::replace_open_file)) GTEST_SKIP() << *why;
  testing_support::ScratchFolder folder;
  auto target = folder / "state.json";
  testing_support::write_all(target, "old content");
  EXPECT_EQ(read_whole_file(target), "old content");
  EXPECT_EQ(read_whole_file(target, 3), "old");
  ReadOnlyFile reader(target);
  EXPECT_EQ(reader.read_up_to(4), "old ");
  replace_file_atomically(target, folder / "state.tmp", "new");
  EXPECT_EQ(reader.read_up_to(100), "content") << "the open reader keeps the file it opened";
  EXPECT_EQ(read_whole_file(target), "new");
  EXPECT_THROW(read_whole_file(folder / "missing.json"), fs::filesystem_error);

  // A file read piece by piece (a hash, an upload) does not stop a replace
  // either, and the pieces go on coming from the file that was opened.
  testing_support::write_all(target, std::string(3u << 20, 'a') + "tail");
  std::string seen;
  int pieces = 0;
  read_file_pieces(target, [&](std::string_view piece) {
    if (++pieces == 1) replace_file_atomically(target, folder / "state.tmp", "new");
    seen += piece;
    return true;
  });
  EXPECT_EQ(pieces, 4);
  EXPECT_EQ(seen, std::string(3u << 20, 'a') + "tail");
  EXPECT_EQ(read_whole_file(target), "new");
  EXPECT_THROW(read_file_pieces(folder / "missing.json", [](std::string_view) { return true; }),
               fs::filesystem_error);
}

// The reader stops when told, and a failure of the taker leaves no handle
// behind: the file can then be removed at once, on Windows too.
TEST(Fs, PiecesStopWhenTheTakerSaysSo) {
  testing_support::ScratchFolder folder;
  auto target = folder / "fatura.pdf";
  testing_support::write_all(target, std::string((2u << 20) + 5, 'x'));
  int pieces = 0;
  read_file_pieces(target, [&](std::string_view piece) {
    EXPECT_EQ(piece.size(), 1u << 20);
    return ++pieces < 1;
  });
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(read_whole_file(target, 7), "xxxxxxx");
  EXPECT_EQ(read_whole_file(target, 0), "");
  EXPECT_THROW(read_file_pieces(target, [](std::string_view) -> bool { throw std::runtime_error("taker"); }),
               std::runtime_error);
  EXPECT_TRUE(fs::remove(target));
}

// A reader that keeps one buffer gets each piece in place of the last, up to
// the end of the file.
TEST(Fs, PiecesReadIntoOneBuffer) {
  testing_support::ScratchFolder folder;
  auto target = folder / "fatura.pdf";
  testing_support::write_all(target, "%PDF-1.4 abcdefgh");
  ReadOnlyFile reader(target);
  std::string buffer = "left from the last file, longer than any piece";
  std::vector<std::string> pieces;
  for (reader.read_up_to(buffer, 8); !buffer.empty(); reader.read_up_to(buffer, 8)) pieces.push_back(buffer);
  EXPECT_EQ(pieces, (std::vector<std::string>{"%PDF-1.4", " abcdefg", "h"}));
}

// Every narrow path that crosses the seam is UTF-8: a user folder with
// accents must work for each file facility.
TEST(Fs, UserFoldersWithAccentsWork) {
  testing_support::ScratchFolder folder;
  const fs::path user = folder.path() / path_from_utf8("Jos\xc3\xa9 Concei\xc3\xa7\xc3\xa3o");
  fs::create_directories(user);
  const fs::path state = user / path_from_utf8("s\xc3\xadtio.json");
  replace_file_atomically(state, user / path_from_utf8("s\xc3\xadtio.tmp"), "{}");
  EXPECT_EQ(read_whole_file(state), "{}");
  EXPECT_TRUE(create_file_exclusive(user / path_from_utf8("fatura-\xc3\xa1.pdf"), "pdf"));
  EXPECT_TRUE(file_identity(state).has_value());
  EXPECT_FALSE(is_link_or_junction(state));
  EXPECT_EQ(utf8_from_path(state.filename()), "s\xc3\xadtio.json");
  EXPECT_EQ(path_from_utf8(utf8_from_path(state)), state);
}
