#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "arvendo/build_config.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocol/access.h"
#include "ui/failures.h"
#include "ui/assisted_dialog.h"
#include "ui/chrome_setup_dialog.h"
#include "ui/schedule_dialog.h"
#include "ui/folder_dialog.h"
#include "ui/window_actions.h"
#include "ui_main_window.h"
#include "updates/update_check.h"

namespace arvendo::ui {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }
std::string utf8(const QString& text) { return text.toStdString(); }

// A pending item's cell: texts as they are; a holder record by its name.
std::string cell_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto name = it->find("name");
    if (name != it->end() && name->is_string()) return name->get<std::string>();
  }
  return dump_json(*it, JSON_LINE_UTF8);
}

// A label that wraps at `wrap` pixels: one line while the text is shorter,
// so the layout does not squeeze a short text into several lines.
void set_wrapped_text(QLabel* label, const QString& text, int wrap) {
  label->setText(text);
  label->setMinimumWidth(std::min(label->fontMetrics().horizontalAdvance(text) + 1, wrap));
}

}  // namespace

MainWindow::MainWindow(std::optional<std::string> schedule_tenant_, MainWindowOptions options)
    : schedules(data_root()),
      events(std::make_shared<EventQueue>()),
      schedule_tenant(std::move(schedule_tenant_)),
      ui_(std::make_unique<Ui::MainWindow>()),
      options_(std::move(options)) {
  ui_->setupUi(this);
  setWindowTitle(qt(std::string("Arvendo ") + build::VERSION));
  ui_->version_label->setText(qt(std::string("Versao ") + build::VERSION));
  const int widths[] = {155, 280, 120, 100};
  for (int column = 0; column < 4; ++column) ui_->queue->setColumnWidth(column, widths[column]);
  ui_->queue->header()->setSectionsClickable(true);
  ui_->queue->header()->setSortIndicatorShown(false);

  auto queue = events;
  runtime = std::make_unique<LocalRuntime>(
      last_tenant(), [queue](const std::string& text) { queue->put(UiEvent{"status", text}); }, options_.runtime);

  busy_controls = {ui_->local_copy,         ui_->choose_folder_button, ui_->login_button,
                   ui_->refresh_button,     ui_->panel_button,         ui_->upgrade_button,
                   ui_->chrome_job_button,  ui_->chrome_batch_button,  ui_->setup_chrome_button,
                   ui_->assisted_button,    ui_->import_folder_button, ui_->schedule_button,
                   ui_->isolated_job_button, ui_->isolated_batch_button, ui_->logout_button};
  ui_->local_copy->setChecked(runtime_has_folder());
  show_folder(runtime_has_folder() ? qt(runtime->pdf_folder) : QString(NO_FOLDER_TEXT));

  information = [this](const QString& title, const QString& text) { QMessageBox::information(this, title, text); };
  error = [this](const QString& title, const QString& text) { QMessageBox::critical(this, title, text); };
  pick_folder = [this](const QString& title) -> std::optional<QString> {
    QString folder = QFileDialog::getExistingDirectory(this, title, QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  };

  handlers["status"] = [this](const std::any& value) { set_status(std::any_cast<std::string>(value)); };
  handlers["chrome_status"] = handlers["status"];
  handlers["access"] = [this](const std::any& value) {
    const auto& access = std::any_cast<const Access&>(value);
    choices = access.tenants;
    ui_->tenant->clear();
    for (const auto& code : choices) ui_->tenant->addItem(qt(code));
    set_tenant_text(access.tenant);
    ui_->local_copy->setChecked(!access.folder.empty());
    show_folder(access.folder.empty() ? QString(NO_FOLDER_TEXT) : qt(access.folder));
  };
  handlers["signed_out"] = [this](const std::any&) {
    clear_tenants();
    ui_->tenant->setEnabled(false);
    clear_table();
    set_status(SIGNED_OUT_TEXT);
  };
  handlers["rows"] = [this](const std::any& value) {
    if (stop_requested || stopping) return;
    fill_rows(std::any_cast<const Json&>(value));
  };
  handlers["done"] = [this](const std::any& value) { handle_done(std::any_cast<TaskFailure>(value)); };

  auto on_click = [this](QPushButton* button, std::function<void()> action) {
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { guarded(action); });
  };
  auto hook = [](const std::function<void()>& h) {
    if (h) h();
  };
  on_click(ui_->login_button, [this] { login(); });
  on_click(ui_->refresh_button, [this] { submit([this] { refresh(); }); });
  on_click(ui_->panel_button, [this] { panel(); });
  on_click(ui_->upgrade_button, [this, hook] { hook(hooks.upgrade); });
  on_click(ui_->chrome_job_button, [this] { if (hooks.start_chrome) hooks.start_chrome(false); });
  on_click(ui_->chrome_batch_button, [this] { if (hooks.start_chrome) hooks.start_chrome(true); });
  on_click(ui_->setup_chrome_button, [this, hook] { hook(hooks.setup_chrome); });
  on_click(ui_->assisted_button, [this, hook] { hook(hooks.start_assisted); });
  on_click(ui_->import_folder_button, [this, hook] { hook(hooks.import_folder); });
  on_click(ui_->schedule_button, [this, hook] { hook(hooks.schedule_dialog); });
  on_click(ui_->isolated_job_button, [this] { if (hooks.start) hooks.start(false); });
  on_click(ui_->isolated_batch_button, [this] { if (hooks.start) hooks.start(true); });
  on_click(ui_->logout_button, [this] { logout(); });
  on_click(ui_->stop_button, [this] { stop(); });
  on_click(ui_->choose_folder_button, [this] { choose_folder(); });
  connect(ui_->local_copy, &QCheckBox::clicked, this, [this] { guarded([this] { toggle_copy(); }); });
  connect(ui_->tenant, &QComboBox::activated, this,
          [this](int index) { guarded([this, index] { change(utf8(ui_->tenant->itemText(index))); }); });
  connect(ui_->queue->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { guarded([this, column] { sort(column); }); });

  install_assisted(*this);
  install_chrome_setup(*this);
  install_schedule_dialog(*this);

  poll_timer_ = new QTimer(this);
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });

  install_folder_import(*this);
  install_window_actions(*this);
}

MainWindow::~MainWindow() {
  // The worker may still be running a task that uses the runtime: join it first.
  executor_.shutdown();
}

void MainWindow::start() {
  submit(hooks.startup ? hooks.startup : [] {});
  poll_timer_->start(options_.poll_interval);
}

// ---- background work -------------------------------------------------------

bool MainWindow::submit(std::function<void()> fn) {
  if (busy) {
    set_status(BUSY_TEXT);
    return false;
  }
  busy = true;
  ui_->tenant->setEnabled(false);
  for (QWidget* control : busy_controls) control->setEnabled(false);
  ui_->progress->start(options_.progress_step_ms);
  auto queue = events;
  executor_.submit(std::move(fn), [queue](std::exception_ptr failure) {
    queue->put(UiEvent{"done", TaskFailure(failure)});
  });
  return true;
}

void MainWindow::put(const std::string& kind, std::any value) { events->put(UiEvent{kind, std::move(value)}); }

void MainWindow::refresh() {
  Json access;
  try {
    access = runtime->client->status();
  } catch (const AccessDenied&) {
    put("signed_out");
    throw;
  }
  std::vector<std::string> tenants = authorized_tenants(access, runtime->tenant);
  put("access", Access{tenants, runtime->tenant, runtime->pdf_folder});
  Json pending = runtime->client->pending();
  put("rows", pending.contains("items") ? pending["items"] : Json::array());
}

std::optional<VerifiedRelease> MainWindow::update() const {
  std::lock_guard lock(update_mutex_);
  return update_;
}

void MainWindow::set_update(std::optional<VerifiedRelease> release) {
  std::lock_guard lock(update_mutex_);
  update_ = std::move(release);
}

// ---- the poll and the events -------------------------------------------------

void MainWindow::poll() {
  if (closing_) return;
  while (std::optional<UiEvent> event = events->try_get()) {
    if (event->kind == "close") {
      busy = false;
      close();
      return;  // the poll ends here: no more events, no schedule check, no timer
    }
    try {
      handle(*event);
    } catch (const std::exception&) {
      // One event that cannot be shown must not stop the window's poll.
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (!schedule_check || now - *schedule_check >= options_.schedule_interval) {
    schedule_check = now;
    guarded([this] { check_schedules(); });
  }
  poll_timer_->start(options_.poll_interval);
}

bool MainWindow::poll_active() const { return poll_timer_->isActive(); }

void MainWindow::handle(const UiEvent& event) {
  auto handler = handlers.find(event.kind);
  if (handler != handlers.end() && handler->second) handler->second(event.value);
}

void MainWindow::handle_done(const TaskFailure& failure) {
  busy = false;
  set_tenant_text(choices.empty() ? "" : runtime->tenant);
  ui_->tenant->setEnabled(choices.size() > 1);
  ui_->progress->stop();
  for (QWidget* control : busy_controls) control->setEnabled(true);
  if (failure) set_status(failure_text(failure, TASK_FAILED_TEXT));
  if (stopping) {
    stopping = false;
    stop_requested = false;
  } else if (stop_requested) {
    settle_stop();
  }
}

// ---- the queue table -----------------------------------------------------------

void MainWindow::clear_table() { ui_->queue->clear(); }

void MainWindow::fill_rows(const Json& items) {
  clear_table();
  if (!items.is_array()) return;
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string id = cell_text(item, "job_id");
    // A row identifier names one row: a repeated job keeps its first row.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    auto* row = new QTreeWidgetItem(QStringList{qt(cell_text(item, "uc")), qt(cell_text(item, "holder")),
                                                qt(cell_text(item, "mode")), qt(cell_text(item, "competence"))});
    row->setData(0, Qt::UserRole, qt(id));
    ui_->queue->addTopLevelItem(row);
  }
}

void MainWindow::sort(int column) {
  std::optional<std::string> selected = selected_job();
  std::vector<std::pair<std::string, QTreeWidgetItem*>> rows;
  while (ui_->queue->topLevelItemCount() > 0) {
    QTreeWidgetItem* row = ui_->queue->takeTopLevelItem(0);
    rows.emplace_back(casefold(utf8(row->text(column))), row);
  }
  bool down = descending[column];
  std::stable_sort(rows.begin(), rows.end(),
                   [down](const auto& a, const auto& b) { return down ? b.first < a.first : a.first < b.first; });
  for (auto& [key, row] : rows) {
    ui_->queue->addTopLevelItem(row);
    if (selected && utf8(row->data(0, Qt::UserRole).toString()) == *selected) row->setSelected(true);
  }
  descending[column] = !down;
}

std::optional<std::string> MainWindow::selected_job() const {
  auto rows = ui_->queue->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  return utf8(rows.first()->data(0, Qt::UserRole).toString());
}

std::vector<std::string> MainWindow::row_ids() const {
  std::vector<std::string> ids;
  for (int i = 0; i < ui_->queue->topLevelItemCount(); ++i)
    ids.push_back(utf8(ui_->queue->topLevelItem(i)->data(0, Qt::UserRole).toString()));
  return ids;
}

// ---- tenants, login and logout -------------------------------------------------

void MainWindow::clear_tenants() {
  choices.clear();
  ui_->tenant->clear();
  ui_->tenant->setPlaceholderText(QString());
}

std::string MainWindow::tenant_text() const {
  if (ui_->tenant->currentIndex() >= 0) return utf8(ui_->tenant->currentText());
  return utf8(ui_->tenant->placeholderText());
}

void MainWindow::set_tenant_text(const std::string& text) {
  int index = text.empty() ? -1 : ui_->tenant->findText(qt(text));
  ui_->tenant->setCurrentIndex(index);
  // A text outside the choices shows without becoming one.
  ui_->tenant->setPlaceholderText(index < 0 ? qt(text) : QString());
}

void MainWindow::login() {
  runtime->stop->clear();
  clear_table();
  clear_tenants();
  submit([this] {
    runtime->login();
    refresh();
  });
}

void MainWindow::logout() {
  submit([this] {
    runtime->logout();
    put("signed_out");
  });
}

void MainWindow::change(const std::string& picked) {
  if (picked == runtime->tenant) return;
  clear_table();
  submit([this, picked] {
    put("status", "Conferindo a troca para " + picked + " na matriz...");
    try {
      runtime->switch_tenant(picked);
    } catch (const ArvendoError& failure) {
      throw ProtocolError("Nao foi possivel trocar para " + picked + ". Contratante atual: " + runtime->tenant + ". " +
                          failure.what());
    }
    refresh();
    put("status", "Contratante " + runtime->tenant + " selecionado. Fila atualizada.");
  });
}

void MainWindow::panel() {
  submit([this] {
    std::optional<std::filesystem::path> chrome = chrome_path();
    if (!chrome) throw ProtocolError("Chrome nao encontrado neste computador.");
    std::string address = runtime->panel_url();
    start_detached({utf8_from_path(*chrome), address});
  });
}

// ---- the local-copy folder -------------------------------------------------------

bool MainWindow::runtime_has_folder() const { return !runtime->pdf_folder.empty(); }

void MainWindow::choose_folder() {
  if (busy) return;
  std::optional<QString> picked = pick_folder("Pasta para copias das faturas");
  if (!picked || picked->isEmpty()) return;
  QString folder = QDir::toNativeSeparators(*picked);
  try {
    runtime->set_pdf_folder(utf8(folder));
  } catch (const std::exception& failure) {
    if (!is_file_system_failure(failure) && !is_value_failure(failure)) throw;
    error("Pasta local", qt(failure.what()));
    return;
  }
  ui_->local_copy->setChecked(true);
  show_folder(folder);
}

void MainWindow::toggle_copy() {
  if (busy) {
    ui_->local_copy->setChecked(runtime_has_folder());
    return;
  }
  if (ui_->local_copy->isChecked()) {
    choose_folder();
    ui_->local_copy->setChecked(runtime_has_folder());
    return;
  }
  try {
    runtime->set_pdf_folder("");
  } catch (const std::exception& failure) {
    // The stored folder stays in force; say so rather than pretend it was cleared.
    if (!is_file_system_failure(failure) && !is_value_failure(failure)) throw;
    error("Pasta local", qt(failure.what()));
    ui_->local_copy->setChecked(runtime_has_folder());
    return;
  }
  show_folder(NO_FOLDER_TEXT);
}

void MainWindow::show_folder(const QString& text) { set_wrapped_text(ui_->local_path, text, LOCAL_PATH_WRAP); }

// ---- stop, close and the schedules ---------------------------------------------

void MainWindow::stop() {
  if (stopping) return;
  stop_requested = true;
  runtime->stop->set();
  try {
    schedules.cancel_due(options_.clock());
  } catch (const std::exception& failure) {
    if (!is_file_system_failure(failure) && !is_value_failure(failure) && !is_runtime_failure(failure)) throw;
  }
  clear_table();
  set_status(STOPPING_TEXT);
  if (!busy) settle_stop();
}

void MainWindow::settle_stop() {
  stopping = true;
  submit([this] {
    Json released = runtime->stop_and_release();
    put("status", "Lote parado. Troca de contratante liberada. " + std::to_string(released.value("paused", 0)) +
                      " pendencia(s) preservada(s) no contratante de origem, sem confirmacao de envio.");
  });
}

bool MainWindow::request_close() {
  if (busy) {
    stop();
    information("Coleta", "Aguarde o encerramento da tarefa antes de fechar.");
    return false;
  }
  closing_ = true;
  poll_timer_->stop();
  executor_.shutdown();
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  bool close_now = false;
  guarded([&] { close_now = closing_ || request_close(); });
  if (close_now)
    event->accept();
  else
    event->ignore();
}

void MainWindow::check_schedules() {
  try {
    Instant now = options_.clock();
    schedules.queue_due(now);
    Json map = schedules.load();
    std::vector<Json> entries;
    for (auto it = map.begin(); it != map.end(); ++it) entries.push_back(it.value());
    std::stable_sort(entries.begin(), entries.end(), [this](const Json& a, const Json& b) {
      bool a_first = schedule_tenant && a["tenant"] == *schedule_tenant;
      bool b_first = schedule_tenant && b["tenant"] == *schedule_tenant;
      if (a_first != b_first) return a_first;
      return a["time"].get<std::string>() < b["time"].get<std::string>();
    });
    for (const Json& entry : entries) {
      if (busy || stop_requested) break;
      if (!runtime->client->authorization()) break;
      std::string tenant = entry["tenant"].get<std::string>();
      if (std::find(choices.begin(), choices.end(), tenant) == choices.end() && tenant != runtime->tenant) continue;
      if (!scheduling::due(entry, now)) continue;
      if (hooks.scheduled_start) hooks.scheduled_start(entry);
      break;
    }
  } catch (const std::exception& failure) {
    if (!is_file_system_failure(failure) && !is_value_failure(failure) && !is_runtime_failure(failure)) throw;
    set_status(std::string("Agenda nao iniciada: ") + failure.what());
  }
}

// ---- widgets -----------------------------------------------------------------------

void MainWindow::guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    set_status(failure_text(std::current_exception(), TASK_FAILED_TEXT));
  }
}

void MainWindow::set_status(const std::string& text) {
  set_wrapped_text(ui_->status_line, qt(text), STATUS_WRAP);
}
std::string MainWindow::status_text() const { return utf8(ui_->status_line->text()); }
QLabel* MainWindow::status_line() const { return ui_->status_line; }
QTreeWidget* MainWindow::queue() const { return ui_->queue; }
QComboBox* MainWindow::tenant_combo() const { return ui_->tenant; }
QCheckBox* MainWindow::local_copy() const { return ui_->local_copy; }
QLabel* MainWindow::local_path() const { return ui_->local_path; }

QPushButton* MainWindow::button(const QString& text) const {
  for (QPushButton* candidate : findChildren<QPushButton*>())
    if (candidate->text() == text) return candidate;
  return nullptr;
}

}  // namespace arvendo::ui
