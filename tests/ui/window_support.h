#pragma once
// Shared set-up of the window tests: a private data root and secret key, and
// helpers that run a window's background work to its end through its own
// event queue (no sleeps: each step waits for the next event).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/environment.h"
#include "ui/main_window.h"
#include "updates/manifest.h"

namespace arvendo::test {

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("arvendo-ui-" + new_request_id());
    std::filesystem::create_directories(home_);
    set_environment("LOCALAPPDATA", utf8_from_path(home_));
    set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key"));
    set_environment("ARVENDO_CHROME", utf8_from_path(home_ / "no-chrome-here"));
  }
  void TearDown() override {
    if (home_.empty()) return;  // skipped before this fixture's set-up
    window_.reset();
    sim_.reset();
    std::filesystem::remove_all(home_);
  }

  // A window whose boxes and picker are recorded instead of shown.
  ui::MainWindow& make_window(ui::MainWindowOptions options = {}) {
    window_ = std::make_unique<ui::MainWindow>(std::nullopt, std::move(options));
    window_->information = [this](const QString& title, const QString& text) {
      boxes_.push_back("info:" + title.toStdString() + ":" + text.toStdString());
    };
    window_->error = [this](const QString& title, const QString& text) {
      boxes_.push_back("error:" + title.toStdString() + ":" + text.toStdString());
    };
    window_->pick_folder = [this](const QString& title) -> std::optional<QString> {
      picker_titles_.push_back(title.toStdString());
      return picked_;
    };
    return *window_;
  }

  // Chrome as a program that starts and opens nothing, for pages the test
  // does not look at: the arguments recorder with nowhere to record (it exits
  // at once). Compiled, so that a Windows build can start it too.
  static void use_quiet_chrome() {
    unset_environment("ARVENDO_RECORD_ARGUMENTS_TO");
    set_environment("ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS);
  }

  // arvendo-matrix-sim as the matrix, with a one-second login interval.
  void start_sim(MatrixSimOptions options = {}) {
    options.login_interval = 1;
    sim_ = std::make_unique<MatrixSim>(options);
    sim_->use_as_matrix();
  }

  // What the window knows after an update check of version 0.2.20.
  static VerifiedRelease release(bool required) {
    VerifiedRelease known;
    known.version = known.minimum_version = "0.2.20";
    known.update_required = required;
    return known;
  }

  // A window signed in through "Entrar" to VORELIA, whose login takes PDFs
  // the user brings (assisted and folder collection).
  ui::MainWindow& signed_in_window() {
    auto& window = make_window();
    window.set_update(release(false));
    window.button("Entrar")->click();
    sim_->approve_login(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
    run_until_idle();
    return window;
  }

  // Handles the window's events until its task is done (and any settlement
  // that follows), failing after `limit`.
  void run_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (window_->model.busy) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto event = window_->events->get_for(std::max(left, std::chrono::milliseconds(0)));
      ASSERT_TRUE(event.has_value()) << "the window's task did not end; status: " << window_->status_text();
      window_->handle(*event);
    }
    drain();
  }
  // Handles whatever is queued now.
  void drain() {
    while (auto event = window_->events->try_get()) window_->handle(*event);
  }

  std::vector<std::string> combo_items() const {
    std::vector<std::string> items;
    for (int i = 0; i < window_->tenant_combo()->count(); ++i)
      items.push_back(window_->tenant_combo()->itemText(i).toStdString());
    return items;
  }
  std::vector<std::vector<std::string>> table() const {
    std::vector<std::vector<std::string>> rows;
    QTreeWidget* queue = window_->queue();
    for (int i = 0; i < queue->topLevelItemCount(); ++i) {
      std::vector<std::string> cells;
      for (int c = 0; c < 4; ++c) cells.push_back(queue->topLevelItem(i)->text(c).toStdString());
      rows.push_back(cells);
    }
    return rows;
  }

  std::filesystem::path home_;
  std::unique_ptr<MatrixSim> sim_;
  std::unique_ptr<ui::MainWindow> window_;
  std::vector<std::string> boxes_;
  std::vector<std::string> picker_titles_;
  std::optional<QString> picked_;
};

}  // namespace arvendo::test
