#include <gtest/gtest.h>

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
