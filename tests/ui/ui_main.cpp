// GoogleTest with one QApplication on the platform the build names
// (ARVENDO_TEST_QPA_PLATFORM): offscreen on Linux, where nothing needs a
// display; the real windows platform on Windows, whose static Qt has no
// offscreen plugin. As in every test program, SIGPIPE is ignored first: the
// windows' clients write to simulators that may have closed.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/environment.h"
#include "platform/process.h"
#include "ui/application.h"

#ifndef ARVENDO_TEST_QPA_PLATFORM
#error "ARVENDO_TEST_QPA_PLATFORM must name the Qt platform of the window tests"
#endif

int main(int argc, char** argv) {
  arvendo::ignore_broken_pipes();
  arvendo::set_environment("QT_QPA_PLATFORM", ARVENDO_TEST_QPA_PLATFORM);
  QApplication application(argc, argv);
  arvendo::ui::apply_theme(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
