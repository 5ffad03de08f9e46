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

// The module, or nullptr when it cannot be loaded: a box that cannot be
// shown still reaches a terminal, with `notice` and the reason.
const WindowModule* module_for_box(const std::string& notice) {
  try {
    return &window_module();
  } catch (const std::exception& failure) {
    std::cerr << notice << std::endl;
    std::cerr << "Arvendo: " << failure.what() << std::endl;
    return nullptr;
  }
}

}  // namespace

int run_ui_check(const std::filesystem::path& report_file) { return window_module().run_ui_check(report_file); }

void run_window(const std::optional<std::string>& schedule_tenant) { window_module().run_window(schedule_tenant); }

void show_already_open_box() {
  if (const WindowModule* module = module_for_box(ALREADY_OPEN)) module->show_already_open_box();
}

void show_update_box(const std::string& text) {
  if (const WindowModule* module = module_for_box("Arvendo: " + text)) module->show_update_box(text);
}

}  // namespace arvendo::app
