// The window modes of a build with the Qt window.
#include <iostream>

#include "app/modes.h"
#include "ui/application.h"

namespace arvendo::app {

int run_ui_check(const std::filesystem::path& report_file) {
  return ui::run_ui_check(report_file) ? EXIT_OK : EXIT_FAILED;
}

void run_window(const std::optional<std::string>& schedule_tenant) { ui::run(schedule_tenant); }

void show_update_box(const std::string& text) {
  std::cerr << "Arvendo: " << text << std::endl;
  ui::show_information_box("Atualizacao", text);
}

void show_already_open_box() {
  // Also on standard error, for whoever started us from a terminal.
  std::cerr << "Arvendo: O aplicativo ja esta aberto. Use a janela existente." << std::endl;
  ui::show_already_open_box();
}

}  // namespace arvendo::app
