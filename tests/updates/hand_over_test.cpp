// The watchdog after the hand-over: the window that started a new version
// waits for it to take the application lock, and opens again when it never
// does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"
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
  auto said = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  ProcessOptions options;
  options.args = {UPDATE_LOCK_CHILD, utf8_from_path(dir.path())};
  options.keep_input_open = true;
  options.on_output = [=](std::string_view chunk) {
    std::lock_guard lock(*mutex);
    said->append(chunk);
    changed->notify_all();
  };
  Process child = Process::start(options);
  {
    std::unique_lock lock(*mutex);
    ASSERT_TRUE(changed->wait_for(lock, std::chrono::seconds(30), [&] { return said->find('\n') != std::string::npos; }));
    ASSERT_EQ(said->substr(0, said->find_first_of("\r\n")), "locked");
  }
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
