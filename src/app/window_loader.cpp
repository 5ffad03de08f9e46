// The window modes of a build whose window is a module beside the executable
// (Linux): loaded on the first call, from the executable's own folder.
#include <cstring>
#include <iostream>

#include "app/modes.h"
#include "app/window_module.h"
#include "arvendo/build_config.h"
#include "common/text.h"
#include "platform/loadable_module.h"
#include "platform/process.h"

namespace arvendo::app {
namespace {

constexpr const char* ALREADY_OPEN = "Arvendo: O aplicativo ja esta aberto. Use a janela existente.";

// Never the current folder or the library path: only the file installed
// beside this executable.
const WindowModule& window_module() {
  static const WindowModule* module = [] {
    const std::filesystem::path path = current_executable_path().parent_path() / ARVENDO_WINDOW_MODULE_NAME;
    const WindowModule* table = nullptr;
    try {
      table = reinterpret_cast<WindowModuleEntry>(load_module_entry(path, WINDOW_MODULE_ENTRY))();
    } catch (const ModuleLoadError& failure) {
      throw std::runtime_error("A janela do Arvendo nao pode ser carregada: " + std::string(failure.what()));
    }
    if (table == nullptr || table->version == nullptr || std::strcmp(table->version, build::VERSION) != 0)
      throw std::runtime_error("A janela do Arvendo pertence a outra versao: " + utf8_from_path(path));
    return table;
  }();
  return *module;
}

}  // namespace

int run_ui_check(const std::filesystem::path& report_file) { return window_module().run_ui_check(report_file); }

void run_window(const std::optional<std::string>& schedule_tenant) { window_module().run_window(schedule_tenant); }

void show_already_open_box() {
  const WindowModule* module = nullptr;
  try {
    module = &window_module();
  } catch (const std::exception& failure) {
    // No box without the window; the notice still reaches a terminal.
    std::cerr << ALREADY_OPEN << std::endl;
    std::cerr << "Arvendo: " << failure.what() << std::endl;
    return;
  }
  module->show_already_open_box();
}

}  // namespace arvendo::app
