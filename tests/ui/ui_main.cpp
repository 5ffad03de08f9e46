// GoogleTest with one QApplication on the offscreen platform: widgets are
// real, nothing needs a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/application.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  arvendo::ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
