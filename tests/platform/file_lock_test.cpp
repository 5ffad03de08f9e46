/*
 * Checks that a lock file admits one holder at a time, both within this process and from a child
 * process started through the test support helpers. They also check that a lock keeps the bytes
 * already in its file, that moving a lock keeps it held, and that releasing it frees it for
 * others. A lock file that cannot be opened at all must fail with a filesystem error naming that
 * file, not with the "already open" protocol error.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/utf.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace arvendo;
using testing_support::child_args;

TEST(FileLock, SecondHolderIsRefusedHereAndInAnotherProcess) {
  testing_support::ScratchFolder folder;
  // The "sub" folder does not exist yet, so local_lock has to create it before the lock can be
  // taken.
  auto path = folder / "sub" / "application.lock";
  FileLock held = local_lock(path);
  EXPECT_EQ(testing_support::read_all(path), "0");
  try {
    // A second lock on the same path in the same process must be refused with the user-facing
    // ProtocolError.
    local_lock(path);
    FAIL() << "the lock was taken twice in one process";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "O Arvendo ja esta aberto ou existe outro lote neste computador.");
  }
  // The child is run with a 20 second limit; it is expected to exit with code 1 and print its
  // refusal text.
  ProcessResult other = run_and_capture(child_args({"lock", utf8_from_path(path)}), {}, 20s);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.output, "refused: lock held");

  // Only after release may the child take the lock, exiting with code 0 and printing "locked".
  held.release();
  ProcessResult after = run_and_capture(child_args({"lock", utf8_from_path(path)}), {}, 20s);
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.output, "locked");
  FileLock again(path, "lock held");
  EXPECT_EQ(testing_support::read_all(path), "0") << "an existing byte is kept, not appended to";
}

TEST(FileLock, ExistingContentIsKeptAndMovedLockStaysHeld) {
  testing_support::ScratchFolder folder;
  auto path = folder / "batch.lock";
  testing_support::write_all(path, "12345");
  std::optional<FileLock> moved;
  {
    FileLock first(path, "held");
    moved.emplace(std::move(first));
  }  // the moved-from lock releases nothing
  // The moved-to lock still holds the file, so a fresh lock is refused and the "12345" content is
  // left alone.
  EXPECT_THROW(FileLock(path, "held"), ProtocolError);
  EXPECT_EQ(testing_support::read_all(path), "12345");
  moved.reset();
  EXPECT_NO_THROW(FileLock(path, "held"));
}

// Only a lock held elsewhere may say "wait for the other one": a lock file
// that cannot be opened would keep the user waiting for nothing.
TEST(FileLock, UnusableLockFileIsAFileSystemFailureNamingTheFile) {
  testing_support::ScratchFolder folder;
  struct Case {
    const char* name;
    fs::path lock;
  };
  // A folder where the lock file should be makes that path impossible to open as a file.
  fs::create_directories(folder / "folder-in-its-place.lock");
  testing_support::write_all(folder / "a-file", "x");
  for (const Case& c : {Case{"missing folder", folder / "missing-folder" / "x.lock"},
                        Case{"folder in its place", folder / "folder-in-its-place.lock"},
                        Case{"file as its folder", folder / "a-file" / "x.lock"}}) {
    SCOPED_TRACE(c.name);
    try {
      FileLock lock(c.lock, "mensagem propria");
      ADD_FAILURE() << "locked";
    } catch (const fs::filesystem_error& error) {
      // The error's first path must be the lock path itself, so the user is told which file
      // failed.
      EXPECT_EQ(error.path1(), c.lock);
      EXPECT_NE(std::string(error.what()).find(utf8_from_path(c.lock.filename())), std::string::npos) << error.what();
    } catch (const ProtocolError& error) {
      ADD_FAILURE() << "the lock's own message for a lock nobody holds: " << error.what();
    }
  }
  // local_lock creates the missing folder; a file in its way is reported too.
  EXPECT_THROW(local_lock(folder / "a-file" / "sub" / "application.lock"), fs::filesystem_error);
}
