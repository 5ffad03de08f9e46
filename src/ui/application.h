#pragma once
// The entries of the desktop interface: the main window, the UI check window
// and the box of a second start. Each makes the toolkit's application object
// for its own duration when none exists yet.
#include <filesystem>
#include <optional>
#include <string>

class QApplication;

namespace arvendo::ui {

// The native look where the toolkit offers it, Fusion elsewhere.
void apply_theme(QApplication& application);

// Builds the main window, starts its start-up task and runs the event loop
// until the window closes. A failure while building escapes.
void run(const std::optional<std::string>& schedule_tenant);

// The UI check window; the report's ok, false without a report file.
bool run_ui_check(const std::optional<std::filesystem::path>& report_file);

// "O aplicativo ja esta aberto. Use a janela existente." in a box titled "Arvendo".
void show_already_open_box();

// An information box with its own title and text (UTF-8), before any window.
void show_information_box(const std::string& title, const std::string& text);

}  // namespace arvendo::ui
