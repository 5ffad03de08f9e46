#pragma once
// The UI check window of --ui-check: proves a window can be shown here and
// shows the environment check's verdicts, then writes ui-report.json and
// closes itself a second later. Layout and texts live in diagnostics_window.ui.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"

class QTimer;

namespace Ui {
class UiCheckWindow;
}

namespace arvendo::ui {

class UiCheckWindow : public QWidget {
  Q_OBJECT

 public:
  // `check` runs on the worker thread; by default the environment check with
  // the matrix probe.
  explicit UiCheckWindow(std::optional<std::filesystem::path> report_file,
                         std::function<Json()> check = {});
  ~UiCheckWindow() override;

  // Hands the check to the worker and arms the poll.
  void start();
  void poll();
  // "Painel do contratante": the chosen tenant's panel in Chrome, when there is one.
  void panel();

  // The report's ok: false until the report is written, and without a report file.
  bool ok() const { return ok_; }
  bool reported() const { return reported_; }
  // State lines in order, name -> text.
  Json states() const;
  Ui::UiCheckWindow& form() const { return *ui_; }

 private:
  std::unique_ptr<Ui::UiCheckWindow> ui_;
  std::optional<std::filesystem::path> report_file_;
  std::function<Json()> check_;
  std::future<Json> result_;
  QTimer* poll_timer_;
  bool ok_ = false;
  bool reported_ = false;
};

// Panel path of a display name of the tenant combo box ("" for another text).
std::string panel_path(const std::string& display_name);

}  // namespace arvendo::ui
