#pragma once
// What the screenshot drivers share: a scratch home, running the window's
// task to its end, and saving what the screen shows.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "platform/environment.h"
#include "ui/main_window.h"

namespace arvendo::test {

// A fresh home for the agent's folders (LOCALAPPDATA, the key folder), with
// no Chrome to start and a private runtime folder for Qt.
inline std::filesystem::path screenshot_home(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / (prefix + "-" + new_request_id());
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set_environment("LOCALAPPDATA", utf8_from_path(home));
  set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(home / "key"));
  set_environment("ARVENDO_CHROME", "/bin/true");
  set_environment("XDG_RUNTIME_DIR", utf8_from_path(home / "runtime"));
  return home;
}

// Runs the window's events until its task is done.
inline void run_until_idle(ui::MainWindow& window, std::chrono::seconds limit = std::chrono::seconds(300)) {
  while (window.model.busy) {
    auto event = window.events->get_for(limit);
    if (!event) throw std::runtime_error("the window's task did not end; status: " + window.status_text());
    window.handle(*event);
  }
  while (auto event = window.events->try_get()) window.handle(*event);
}

// Lets the display paint, then saves what the screen shows of the window and
// prints the file's path.
inline void save_screenshot(QWidget& window, const std::filesystem::path& file,
                            std::chrono::milliseconds settle = std::chrono::milliseconds(1500)) {
  auto deadline = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 50);
  QPixmap picture = window.screen()->grabWindow(window.winId());
  if (picture.isNull()) picture = window.grab();
  if (!picture.save(QString::fromStdString(utf8_from_path(file))))
    throw std::runtime_error("cannot write " + utf8_from_path(file));
  std::cout << utf8_from_path(file) << "\n";
}

}  // namespace arvendo::test
