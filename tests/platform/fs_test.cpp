#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support.h"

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

TEST(Fs, LinksAndJunctionsAreDetectedNotFollowed) {
  testing_support::ScratchFolder folder;
  fs::create_directories(folder / "real");
  testing_support::write_all(folder / "real" / "file.txt", "x");
  EXPECT_FALSE(is_link_or_junction(folder / "real"));
  EXPECT_FALSE(is_link_or_junction(folder / "real" / "file.txt"));
  EXPECT_FALSE(is_link_or_junction(folder / "missing"));

  std::error_code error;
#ifdef _WIN32
  // Wine makes the link but reports no reparse point for it: this holds only
  // on real Windows.
  if (testing_support::under_wine()) GTEST_SKIP() << "Wine does not report reparse points";
  // The C++ library of mingw makes no links; Win32 does (a reparse point).
  auto link = [&](const fs::path& target, const fs::path& name, DWORD flags) {
    if (!CreateSymbolicLinkW(name.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
  };
  link(folder / "real", folder / "dir-link", SYMBOLIC_LINK_FLAG_DIRECTORY);
  if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.value();
  link(folder / "real" / "file.txt", folder / "file-link", 0);
#else
  fs::create_directory_symlink(folder / "real", folder / "dir-link", error);
  if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
  fs::create_symlink(folder / "real" / "file.txt", folder / "file-link", error);
#endif
  ASSERT_FALSE(error);
  EXPECT_TRUE(is_link_or_junction(folder / "dir-link"));
  EXPECT_TRUE(is_link_or_junction(folder / "file-link"));
  // The link's own identity, not its target's.
  EXPECT_NE(file_identity(folder / "file-link"), file_identity(folder / "real" / "file.txt"));
  EXPECT_THROW(make_owner_only(folder / "file-link"), fs::filesystem_error);
}

TEST(Fs, OwnerOnlyRemovesEveryoneElse) {
  testing_support::ScratchFolder folder;
  auto file = folder / "secret.bin";
  testing_support::write_all(file, "x");
  fs::create_directories(folder / "private");
  make_owner_only(file);
  make_owner_only(folder / "private");
#ifdef _WIN32
  // One protected DACL with one entry: full control for the current user.
  // Wine accepts the DACL but does not keep it on this file system, so the
  // check holds only on real Windows.
  bool under_wine = testing_support::under_wine();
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
