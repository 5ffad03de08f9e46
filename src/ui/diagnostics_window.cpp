/*
 * Runs the environment check on a worker thread through std::async, while a single-shot timer
 * polls its future every 200 ms so the window stays responsive. Once the result is ready, poll
 * turns its three verdicts into state texts. With a report file, poll then measures the window,
 * writes the report with the state lines, and closes the window a second later. start must come
 * before poll, because poll reads the future that start creates. panel opens the chosen tenant's
 * panel path under the matrix origin in Chrome.
 */
#include "ui/diagnostics_window.h"

#include <QApplication>
#include <QTimer>

#include "arvendo/build_config.h"
#include "common/files.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocol/wire.h"
#include "ui_diagnostics_window.h"

namespace arvendo::ui {

// Maps the three combo texts to their panel paths; any other text gives "", which panel takes as
// nothing to open.
std::string panel_path(const std::string& display_name) {
  if (display_name == "Vorelia") return "/faturas/";
  if (display_name == "QSD") return "/qsd-faturas/";
  if (display_name == "Arvendo 3") return "/arvendo3-faturas/";
  return "";
}

UiCheckWindow::UiCheckWindow(std::optional<std::filesystem::path> report_file, std::function<Json()> check)
    : ui_(std::make_unique<Ui::UiCheckWindow>()), report_file_(std::move(report_file)), check_(std::move(check)) {
  ui_->setupUi(this);
  ui_->version_label->setText(QString::fromStdString(std::string("Versao ") + build::VERSION));
  // The state names take 20 characters of width, as a column.
  ui_->chrome_name->setMinimumWidth(ui_->chrome_name->fontMetrics().averageCharWidth() * 20);
  // An empty check falls back to the environment check called with true, so start never calls an
  // empty function.
  if (!check_) check_ = [] { return environment_check(true); };
  connect(ui_->panel_button, &QPushButton::clicked, this, [this] { panel(); });
  poll_timer_ = new QTimer(this);
  // Single-shot: poll re-arms it only while the result is pending, so polling ends with the first
  // ready result.
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
}

UiCheckWindow::~UiCheckWindow() {
  // A check still running is waited for: its thread must not outlive us.
  if (result_.valid()) result_.wait();
}

void UiCheckWindow::start() {
  result_ = std::async(std::launch::async, check_);
  poll_timer_->start(200);
}

void UiCheckWindow::poll() {
  // A zero wait only asks whether the worker has finished; it does not block the UI thread.
  if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    poll_timer_->start(200);
    return;
  }
  // get() rethrows whatever the check threw; in that case the chrome and protection lines keep
  // their texts and only the matrix line reports the failure.
  try {
    Json environment = result_.get();
    // value() supplies the default for a missing key, so an environment without chrome_found reads
    // as not found.
    ui_->chrome_state->setText(environment.value("chrome_found", false) == true ? "Disponivel" : "Nao encontrado");
    ui_->protection_state->setText(environment.value("dpapi", "") == "ok" ? "Validada" : "Nao validada");
    ui_->matrix_state->setText(environment.value("matrix_tls", "") == "ok" ? "HTTPS conectado" : "Sem conexao");
  } catch (...) {
    ui_->matrix_state->setText("Verificacao nao concluida");
  }
  // Without a report file the window stays open and ok_ stays false.
  if (!report_file_) return;
  QApplication::processEvents();  // finish pending layout before measuring
  // Both sizes must be met: for example, a visible 600x340 window gives false because its height
  // is below 360.
  ok_ = isVisible() && width() >= 560 && height() >= 360;
  Json report{{"version", build::VERSION},
              {"ok", ok_},
              {"window_title", windowTitle().toStdString()},
              {"width", width()},
              {"height", height()},
              {"states", states()},
              {"production_collection", false}};
  try {
    write_json_file(*report_file_, report, JSON_PRETTY_UTF8);
    reported_ = true;
  } catch (const std::exception&) {
    ok_ = false;  // no report, no success; the window still closes
  }
  // The close comes a second later whether or not the report was written.
  QTimer::singleShot(1000, this, [this] { close(); });
}

Json UiCheckWindow::states() const {
  Json states = Json::object();
  // Each name label's text becomes the key for the text of its state label.
  for (auto [name, state] : {std::pair{ui_->chrome_name, ui_->chrome_state},
                             std::pair{ui_->protection_name, ui_->protection_state},
                             std::pair{ui_->matrix_name, ui_->matrix_state},
                             std::pair{ui_->collection_name, ui_->collection_state}})
    states[name->text().toStdString()] = state->text().toStdString();
  return states;
}

void UiCheckWindow::panel() {
  std::string path = panel_path(ui_->tenant->currentText().toStdString());
  auto chrome = chrome_path();
  // With no panel for the tenant, or no Chrome, nothing happens and no message is shown.
  if (path.empty() || !chrome) return;
  try {
    start_detached({utf8_from_path(*chrome), MATRIX_ORIGIN() + path});
  } catch (const std::exception&) {
    // A Chrome that does not start leaves the check window as it was.
  }
}

}  // namespace arvendo::ui
