/*
 * Tests TempFolder and remove_temp_folders. TempFolder creates a uniquely named folder under a
 * parent, or under the system temp folder when no parent is given, and removes it with everything
 * inside when it goes out of scope. remove_temp_folders clears leftover folders matching a prefix
 * and must leave alone anything that only resembles one. Each test works in its own scratch folder
 * and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/temp_folder.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/links.h"
#include "support/windows_skips.h"

using namespace arvendo;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() / ("arvendo-temp-folder-test-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(TempFolder, PrivateUniqueAndRemovedWithItsContent) {
  fs::path parent = scratch();
  fs::path kept;
  {
    TempFolder one("arvendo-x-", parent);
    TempFolder two("arvendo-x-", parent);
    kept = one.path();
    EXPECT_EQ(one.path().parent_path(), parent);
    EXPECT_NE(one.path(), two.path());
    // The folder name is the prefix plus 16 more characters.
    EXPECT_EQ(utf8_from_path(one.path().filename()).size(), std::string("arvendo-x-").size() + 16);
    if (!test::windows_skip(test::WindowsSkip::posix_permissions)) {
      // Where POSIX permissions apply, only the owner has any access.
      EXPECT_EQ(fs::status(one.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    fs::create_directories(one.path() / "sub");
    std::ofstream(one.path() / "sub" / "file.pdf") << "%PDF-";
  }
  // Leaving the scope removed the folder together with its subfolder and file.
  EXPECT_FALSE(fs::exists(kept));
  {
    TempFolder in_system_temp("arvendo-x-");
    // The same folder however it is spelled (Windows names it with a
    // trailing separator).
    EXPECT_EQ(in_system_temp.path().parent_path() / "", fs::temp_directory_path() / "");
  }
  fs::remove_all(parent);
}

TEST(TempFolder, LeftoversAreRemovedAndNothingElse) {
  fs::path parent = scratch();
  const std::string prefix = "arvendo-downloads-";
  // The leftover form is the prefix plus 16 lowercase hex characters. One leftover holds nested
  // content, the other is empty.
  fs::create_directories(parent / (prefix + "0123456789abcdef") / "inner");
  std::ofstream(parent / (prefix + "0123456789abcdef") / "inner" / "half.crdownload") << "x";
  fs::create_directories(parent / (prefix + "fedcba9876543210"));
  // Not ours: other names (one in capitals, unlike every leftover's name
  // however case is read: Windows names ignore it), a file of our form, and
  // a link of our form.
  fs::create_directories(parent / (prefix + "keep"));
  fs::create_directories(parent / (prefix + "ABCDEF0123456789"));
  std::ofstream(parent / (prefix + "00000000000000aa")) << "file";
  fs::path elsewhere = scratch();
  std::ofstream(elsewhere / "precious") << "x";
  const bool linked =
      test::planted(test::make_link(elsewhere, parent / (prefix + "00000000000000bb")), "a link of our form");
  // A leftover holding a junction: the junction goes, never what it leads to.
  test::planted(test::make_junction(elsewhere, parent / (prefix + "0123456789abcdef") / "inner" / "junction"),
                "a junction inside a leftover", true);

  // Exactly the two folders of the leftover form are removed.
  EXPECT_EQ(remove_temp_folders(parent, prefix), 2u);
  EXPECT_FALSE(fs::exists(parent / (prefix + "0123456789abcdef")));
  EXPECT_FALSE(fs::exists(parent / (prefix + "fedcba9876543210")));
  EXPECT_TRUE(fs::exists(parent / (prefix + "keep")));
  EXPECT_TRUE(fs::exists(parent / (prefix + "ABCDEF0123456789")));
  // A regular file with a leftover name survives.
  EXPECT_TRUE(fs::is_regular_file(parent / (prefix + "00000000000000aa")));
  if (linked) {
    EXPECT_TRUE(is_link_or_junction(parent / (prefix + "00000000000000bb")));
  }
  // The file reached through the link and the junction survives.
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  // A parent that does not exist gives 0 instead of throwing.
  EXPECT_EQ(remove_temp_folders(parent / "missing", prefix), 0u);
  fs::remove_all(parent);
  fs::remove_all(elsewhere);
}
