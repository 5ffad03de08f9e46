// The watchdog after the hand-over: the window that started a new version
// waits for it to take the application lock, and opens again when it never
// does.
#include <gtest/gtest.h>


#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "lock_child.h"
#include "release_fixture.h"
#include "updates/install.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;

// The lock child holds root/update.lock, which stands in for the application
// lock here: what matters is that another process holds the file's lock.
TEST(HandOver, ANewVersionThatTakesTheLockIsSeen) {
  TempDir dir;
  LockHolder holder = start_lock_holder(dir.path());
  ASSERT_EQ(holder.first_line, "locked");
  Process& child = holder.process;
  EXPECT_TRUE(new_version_took_over(dir.path() / "update.lock", child.pid(), milliseconds(30000)));
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

TEST(HandOver, ANewVersionThatNeverTakesTheLockIsReported) {
  TempDir dir;
  const fs::path lock = dir.path() / "application.lock";
  // Ended without taking it (the lock child refuses to run without its argument).
  ProcessOptions options;
  options.args = {UPDATE_LOCK_CHILD};
  Process ended = Process::start(options);
  EXPECT_EQ(ended.wait(), 2);
  EXPECT_FALSE(new_version_took_over(lock, ended.pid(), milliseconds(30000)));
  // Still running (this very process) but never taking it: the limit ends the wait.
  EXPECT_FALSE(new_version_took_over(lock, current_process_id(), milliseconds(300), milliseconds(50)));
  // The probes leave the lock free for whoever comes next.
  EXPECT_NO_THROW(local_lock(lock));
}

}  // namespace
