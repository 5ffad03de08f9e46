#pragma once
// The window modes as a module of their own (Linux): the executable loads it,
// from its own folder, only when a window mode runs, so every other start
// maps no widget toolkit. The module is built from the same tree as the
// executable and refused when its version differs.
#include <filesystem>
#include <optional>
#include <string>

namespace arvendo::app {

struct WindowModule {
  const char* version;  // build::VERSION of the module
  int (*run_ui_check)(const std::filesystem::path& report_file);
  void (*run_window)(const std::optional<std::string>& schedule_tenant);
  void (*show_already_open_box)();
  void (*show_update_box)(const std::string& text);
};

// The one symbol the module offers: gives its table.
inline constexpr const char* WINDOW_MODULE_ENTRY = "arvendo_window_module";
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace arvendo::app
