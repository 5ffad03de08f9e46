// GoogleTest with one QApplication on the offscreen platform: widgets are
// real, nothing needs a display. As in every test program, SIGPIPE is ignored
// first: the windows' clients write to simulators that may have closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/process.h"
#include "ui/application.h"

int main(int argc, char** argv) {
  arvendo::ignore_broken_pipes();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  arvendo::ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
