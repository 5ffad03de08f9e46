// The window modes of a build without the Qt window.
#include <iostream>

#include "app/modes.h"

namespace arvendo::app {

int run_ui_check(const std::filesystem::path&) { throw ModeUnavailable("--ui-check"); }

void run_window(const std::optional<std::string>&) { throw ModeUnavailable("janela"); }

void show_update_box(const std::string& text) { std::cerr << "Arvendo: " << text << std::endl; }

void show_already_open_box() { std::cerr << "Arvendo: O aplicativo ja esta aberto. Use a janela existente." << std::endl; }

}  // namespace arvendo::app
