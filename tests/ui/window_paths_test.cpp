// The window paths of the launcher with the real executable under Xvfb: an
// interactive start holds application.lock and opens the window; a second
// start waits, then shows the "already open" box; a scheduled start ends at
// once while a window is open and opens one otherwise.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

const std::string MAIN_TITLE = "Arvendo 0.2.20";

class WindowPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("arvendo-paths-" + new_request_id());
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    sim_ = std::make_unique<MatrixSim>();
    sim_->use_as_matrix();
    xvfb_ = std::make_unique<Xvfb>();
  }
  void TearDown() override {
    xvfb_.reset();
    sim_.reset();
    fs::remove_all(home_);
  }

  ProcessOptions arvendo(std::vector<std::string> args) const {
    ProcessOptions options;
    args.insert(args.begin(), ARVENDO_EXE);
    options.args = args;
    options.env = {{"LOCALAPPDATA", utf8_from_path(home_)},
                   {"HOME", utf8_from_path(home_)},
                   {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                   {"ARVENDO_CHROME", "/bin/true"},
                   {"DISPLAY", xvfb_->display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", utf8_from_path(home_ / "runtime")},
                   {"LSAN_OPTIONS", std::string("suppressions=") + LSAN_SUPPRESSIONS}};
    return options;
  }
  fs::path lock_path() const { return home_ / "Arvendo" / "application.lock"; }
  bool lock_is_free() const {
    try {
      FileLock probe = local_lock(lock_path());
      return true;
    } catch (const ProtocolError&) {
      return false;
    }
  }

  // Closes the main window as a user would: a close while the window is
  // still busy shows the "Coleta" box, which is dismissed before trying again.
  int close_main_window(Process& window) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto main = xvfb_->find(MAIN_TITLE)) xvfb_->close(*main);
      if (auto code = window.wait_for(500ms)) return *code;
      if (auto box = xvfb_->find("Coleta")) xvfb_->close(*box);
    }
    ADD_FAILURE() << "the window did not close";
    return -1;
  }

  fs::path home_;
  std::unique_ptr<MatrixSim> sim_;
  std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace

TEST_F(WindowPaths, OneWindowPerUser) {
  Process window = Process::start(arvendo({}));
  ASSERT_TRUE(xvfb_->wait_for(MAIN_TITLE, 60s)) << "the window did not appear";
  EXPECT_FALSE(lock_is_free()) << "the window holds application.lock";

  // A scheduled start ends at once, without a box and without a second window.
  auto scheduled = run_and_capture(arvendo({"--scheduled", "--tenant", "QSD"}).args, arvendo({}).env, 60s);
  ASSERT_FALSE(scheduled.timed_out);
  EXPECT_EQ(scheduled.exit_code, 0) << scheduled.errors;
  EXPECT_FALSE(xvfb_->find("Arvendo"));

  // A second interactive start waits about 5 seconds, then tells the user.
  auto started = std::chrono::steady_clock::now();
  Process second = Process::start(arvendo({}));
  auto box = xvfb_->wait_for("Arvendo", 60s);
  ASSERT_TRUE(box) << "no box";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s) << "it waited for the lock first";
  EXPECT_FALSE(second.exit_code()) << "the box waits for the user";
  xvfb_->close(*box);
  auto code = second.wait_for(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << second.take_errors();
  EXPECT_NE(second.take_errors().find("O aplicativo ja esta aberto. Use a janela existente."), std::string::npos);

  EXPECT_EQ(close_main_window(window), 0) << window.take_errors();
  EXPECT_TRUE(lock_is_free()) << "the lock is released when the window closes";
}

TEST_F(WindowPaths, ScheduledStartWithoutWindowOpensIt) {
  Process window = Process::start(arvendo({"--scheduled", "--tenant", "QSD"}));
  ASSERT_TRUE(xvfb_->wait_for(MAIN_TITLE, 60s)) << "the window did not appear";
  EXPECT_FALSE(lock_is_free());
  EXPECT_EQ(close_main_window(window), 0) << window.take_errors();
}
