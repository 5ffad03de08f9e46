// The module's entry: the window modes of window_qt.cpp as a table.
#include "app/modes.h"
#include "app/window_module.h"
#include "arvendo/build_config.h"

extern "C" __attribute__((visibility("default"))) const arvendo::app::WindowModule* arvendo_window_module() {
  using namespace arvendo::app;
  static const WindowModule table{arvendo::build::VERSION, &run_ui_check, &run_window, &show_already_open_box,
                                  &show_update_box};
  return &table;
}
