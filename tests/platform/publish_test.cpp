#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/fs.h"
#include "platform/publish.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using testing_support::read_all;

// The final name is taken only when free: an existing file, folder or
// dangling link keeps it, and the temporary stays for the caller to remove.
TEST(Publish, RenameNoReplaceNeverTakesAnExistingName) {
  testing_support::ScratchFolder folder;
  testing_support::write_all(folder / "a.tmp", "new");
  ASSERT_TRUE(rename_no_replace(folder / "a.tmp", folder / "a.pdf"));
  EXPECT_EQ(read_all(folder / "a.pdf"), "new");
  EXPECT_FALSE(fs::exists(folder / "a.tmp"));

  testing_support::write_all(folder / "b.tmp", "other");
  EXPECT_FALSE(rename_no_replace(folder / "b.tmp", folder / "a.pdf"));
  EXPECT_EQ(read_all(folder / "a.pdf"), "new");
  EXPECT_EQ(read_all(folder / "b.tmp"), "other");

  fs::create_directory(folder / "taken");
  EXPECT_FALSE(rename_no_replace(folder / "b.tmp", folder / "taken"));
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
#ifndef _WIN32
  fs::create_symlink(folder / "nowhere", folder / "dangling.pdf");
  EXPECT_FALSE(rename_no_replace(folder / "b.tmp", folder / "dangling.pdf"));
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
#endif
  EXPECT_THROW(rename_no_replace(folder / "missing.tmp", folder / "c.pdf"), fs::filesystem_error);
}

// A whole folder moves under a free name only; a folder that took the name
// first is left as it is, and so is the folder that was to move.
TEST(Publish, FolderRenameNoReplace) {
  testing_support::ScratchFolder folder;
  fs::create_directories(folder / "staging" / "Arvendo");
  testing_support::write_all(folder / "staging" / "Arvendo" / "Arvendo.exe", "new");
  fs::create_directories(folder / "taken");
  testing_support::write_all(folder / "taken" / "mine.txt", "mine");
  EXPECT_FALSE(rename_folder_no_replace(folder / "staging", folder / "taken"));
  EXPECT_EQ(read_all(folder / "taken" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder / "taken" / "Arvendo"));
  ASSERT_TRUE(rename_folder_no_replace(folder / "staging", folder / "0.2.21"));
  EXPECT_EQ(read_all(folder / "0.2.21" / "Arvendo" / "Arvendo.exe"), "new");
  EXPECT_FALSE(fs::exists(folder / "staging"));
}

#ifdef _WIN32
// A scanner holding a fresh executable open without delete sharing makes
// Windows refuse the move of its folder for a moment: the move waits it out.
TEST(Publish, FolderRenameWaitsOutAShortSharingConflict) {
  testing_support::ScratchFolder folder;
  fs::create_directories(folder / "staging");
  const fs::path exe = folder / "staging" / "Arvendo.exe";
  testing_support::write_all(exe, "new");
  HANDLE scanner = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  int retries = 0;
  detail::replace_retry_observer = [&] {
    if (++retries == 1) CloseHandle(scanner);  // the scan ends after the first refusal
  };
  bool moved = false;
  EXPECT_NO_THROW(moved = rename_folder_no_replace(folder / "staging", folder / "0.2.21"));
  detail::replace_retry_observer = nullptr;
  if (retries == 0) CloseHandle(scanner);  // this system moved the folder at once
  EXPECT_TRUE(moved);
  EXPECT_EQ(read_all(folder / "0.2.21" / "Arvendo.exe"), "new");
}
#endif
