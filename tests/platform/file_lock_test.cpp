#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support.h"

using namespace std::chrono_literals;
using namespace arvendo;
using testing_support::child_args;

TEST(FileLock, SecondHolderIsRefusedHereAndInAnotherProcess) {
  testing_support::ScratchFolder folder;
  auto path = folder / "sub" / "application.lock";
  FileLock held = local_lock(path);
  EXPECT_EQ(testing_support::read_all(path), "0");
  try {
    local_lock(path);
    FAIL() << "the lock was taken twice in one process";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "O Arvendo ja esta aberto ou existe outro lote neste computador.");
  }
  ProcessResult other = run_and_capture(child_args({"lock", path.string()}), {}, 20s);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.output, "refused: lock held");

  held.release();
  ProcessResult after = run_and_capture(child_args({"lock", path.string()}), {}, 20s);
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
  EXPECT_THROW(FileLock(path, "held"), ProtocolError);
  EXPECT_EQ(testing_support::read_all(path), "12345");
  moved.reset();
  EXPECT_NO_THROW(FileLock(path, "held"));
}

TEST(FileLock, UnopenableLockFileRaisesTheLocksMessage) {
  testing_support::ScratchFolder folder;
  try {
    FileLock lock(folder / "missing-folder" / "x.lock", "mensagem propria");
    FAIL();
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "mensagem propria");
  }
}
