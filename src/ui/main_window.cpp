/*
 * Drives the main window. Button handlers run on the UI thread and hand slow work to the executor
 * through submit, and tasks report back only by putting events on a shared queue. A single-shot
 * timer polls that queue, converts each entry to a WindowEvent, and dispatches it with std::visit
 * to model updates and redraws; afterwards it checks the schedules at most once per schedule
 * interval. The model holds the window state, and render and render_table copy it into the
 * widgets, so handlers change the model first and redraw after. A close needs the model idle: a
 * busy window presses stop and refuses to close.
 */
#include "ui/main_window.h"
#include "ui/qt_text.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QSignalBlocker>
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
#include "ui/model/failures.h"
#include "ui/window_actions.h"
#include "chrome/setup.h"
#include "collectors/browser_collector.h"
#include "ui_main_window.h"
#include "updates/update_check.h"

namespace arvendo::ui {
namespace {

// One lambda per event type for std::visit; a type without one does not compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// A label that wraps at `wrap` pixels: one line while the text is shorter,
// so the layout does not squeeze a short text into several lines.
void set_wrapped_text(QLabel* label, const QString& text, int wrap) {
  label->setText(text);
  // The minimum width is the text's width plus one pixel, capped at wrap. With wrap 500, a
  // 120-pixel text asks for 121 pixels and stays on one line, while a 700-pixel text asks for 500
  // and wraps.
  label->setMinimumWidth(std::min(label->fontMetrics().horizontalAdvance(text) + 1, wrap));
}

}  // namespace

MainWindow::MainWindow(std::optional<std::string> schedule_tenant_, MainWindowOptions options)
    : schedules(data_root()),
      events(std::make_shared<EventQueue>()),
      model(std::move(schedule_tenant_)),
      ui_(std::make_unique<Ui::MainWindow>()),
      options_(std::move(options)) {
  ui_->setupUi(this);
  setWindowTitle(qt(std::string("Arvendo ") + build::VERSION));
  ui_->version_label->setText(qt(std::string("Versao ") + build::VERSION));
  const int widths[] = {155, 280, 120, 100};
  for (int column = 0; column < 4; ++column) ui_->queue->setColumnWidth(column, widths[column]);
  ui_->queue->header()->setSectionsClickable(true);
  ui_->queue->header()->setSortIndicatorShown(false);

  // The status callback captures its own copy of the queue pointer rather than the window, so all
  // it does is post events, which the poll handles on the UI thread.
  auto queue = events;
  runtime = std::make_unique<LocalRuntime>(
      last_tenant(), [queue](const std::string& text) { queue->put(queued(StatusEvent{text})); }, options_.runtime);
  stop_signal = std::make_unique<StopSignal>(runtime->stop);

  // Every control listed here is disabled while the model is busy. The stop button is not among
  // them, so a running task can still be stopped.
  busy_controls = {ui_->local_copy,         ui_->choose_folder_button, ui_->login_button,
                   ui_->refresh_button,     ui_->panel_button,         ui_->upgrade_button,
                   ui_->chrome_job_button,  ui_->chrome_batch_button,  ui_->setup_chrome_button,
                   ui_->assisted_button,    ui_->import_folder_button, ui_->schedule_button,
                   ui_->isolated_job_button, ui_->isolated_batch_button, ui_->logout_button};
  model.folder = runtime->pdf_folder;
  render();

  // The message boxes and the folder picker are reached only through these callables, which the
  // rest of the window calls.
  information = [this](const QString& title, const QString& text) { QMessageBox::information(this, title, text); };
  error = [this](const QString& title, const QString& text) { QMessageBox::critical(this, title, text); };
  pick_folder = [this](const QString& title) -> std::optional<QString> {
    QString folder = QFileDialog::getExistingDirectory(this, title, QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  };

  // Every button action runs inside guarded, so an exception becomes a status text instead of
  // escaping the slot.
  auto on_click = [this](QPushButton* button, std::function<void()> action) {
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { guarded(action); });
  };
  on_click(ui_->login_button, [this] { login(); });
  // Refresh goes through submit, so it runs on the worker and does not start when begin_task
  // refuses a new task.
  on_click(ui_->refresh_button, [this] { submit([this] { refresh(); }); });
  on_click(ui_->panel_button, [this] { panel(); });
  on_click(ui_->upgrade_button, [this] { upgrade(*this); });
  on_click(ui_->chrome_job_button, [this] { start_chrome(*this, false); });
  on_click(ui_->chrome_batch_button, [this] { start_chrome(*this, true); });
  on_click(ui_->setup_chrome_button, [this] { setup_chrome(*this, options_.prepare_chrome); });
  on_click(ui_->assisted_button, [this] { start_assisted(*this); });
  on_click(ui_->import_folder_button, [this] { import_folder(*this); });
  on_click(ui_->schedule_button, [this] { schedule_dialog(*this, options_.register_schedule); });
  on_click(ui_->isolated_job_button, [this] { start_isolated(*this, false); });
  on_click(ui_->isolated_batch_button, [this] { start_isolated(*this, true); });
  on_click(ui_->logout_button, [this] { logout(); });
  on_click(ui_->stop_button, [this] { stop(); });
  on_click(ui_->choose_folder_button, [this] { choose_folder(); });
  connect(ui_->local_copy, &QCheckBox::clicked, this, [this] { guarded([this] { toggle_copy(); }); });
  // activated fires only on a user's choice, not on render's programmatic changes, so redrawing
  // the combo never triggers change.
  connect(ui_->tenant, &QComboBox::activated, this,
          [this](int index) { guarded([this, index] { change(utf8(ui_->tenant->itemText(index))); }); });
  // The selection is kept by job id in the model, which lets it survive render_table rebuilding
  // every row.
  connect(ui_->queue, &QTreeWidget::itemSelectionChanged, this, [this] {
    auto rows = ui_->queue->selectedItems();
    if (rows.isEmpty())
      model.selected.reset();
    else
      model.selected = utf8(rows.first()->data(0, Qt::UserRole).toString());
  });
  connect(ui_->queue->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { guarded([this, column] { sort(column); }); });

  poll_timer_ = new QTimer(this);
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
  // The window's own runtime runs "Perfil isolado (legado)" in the isolated profile.
  if (!runtime->options.default_collector) runtime->options.default_collector = isolated_profile_collector();
}

MainWindow::~MainWindow() {
  // The worker may still be running a task that uses the runtime and the
  // window's state: join it before any of them goes.
  executor_.join();
}

void MainWindow::start() {
  // A startup function given in the options replaces the default startup; either one runs as the
  // first task.
  submit(options_.startup ? options_.startup : [this] { startup(*this); });
  poll_timer_->start(options_.poll_interval);
}

// ---- background work -------------------------------------------------------

bool MainWindow::submit(std::function<void()> fn) {
  // begin_task decides whether a task may start; render runs in both cases, so the controls show
  // that answer.
  const bool accepted = model.begin_task();
  render();
  if (!accepted) return false;
  auto queue = events;
  // The completion callback also holds only the queue. The TaskDone it posts carries any
  // exception, and it is what ends the task on the UI thread through handle_done.
  executor_.submit(std::move(fn), [queue](std::exception_ptr failure) {
    queue->put(queued(TaskDone{failure}));
  });
  return true;
}

void MainWindow::put(WindowEvent event) { events->put(queued(std::move(event))); }

void MainWindow::refresh() {
  Json access;
  try {
    access = runtime->client->status();
  } catch (const AccessDenied&) {
    // The signed-out event is posted before the rethrow, so the window shows the sign-out and the
    // task still ends as failed.
    put(SignedOutEvent{});
    throw;
  }
  std::vector<std::string> tenants = authorized_tenants(access, runtime->tenant);
  put(Access{tenants, runtime->tenant, runtime->pdf_folder});
  Json pending = runtime->client->pending();
  // A reply without items gives an empty array, which clears the table instead of keeping the old
  // rows.
  put(RowsEvent{pending.contains("items") ? pending["items"] : Json::array()});
}

std::optional<VerifiedRelease> MainWindow::update() const {
  // Reads and writes of update_ both take this mutex; the caller gets its own optional back.
  std::lock_guard lock(update_mutex_);
  return update_;
}

void MainWindow::set_update(std::optional<VerifiedRelease> release) {
  std::lock_guard lock(update_mutex_);
  update_ = std::move(release);
}

// ---- the poll and the events -------------------------------------------------

void MainWindow::poll() {
  // Once request_close has set closing_, a late timeout handles no further events.
  if (closing_) return;
  while (std::optional<UiEvent> pair = events->try_get()) {
    // One event that cannot be handled must not stop the poll, nor pass unseen.
    std::optional<WindowEvent> event;
    guarded([&] { event = window_event(*pair); });
    if (!event) continue;
    if (std::holds_alternative<CloseWindowEvent>(*event)) {
      // Clearing busy lets closeEvent's request_close accept this close instead of refusing it.
      model.busy = false;
      // The box goes with the window: a top-level window left open would keep
      // the event loop, and so this version, running.
      if (update_box_) update_box_->finish();
      close();
      return;  // the poll ends here: no more events, no schedule check, no timer
    }
    guarded([&] { handle(*event); });
  }
  auto now = std::chrono::steady_clock::now();
  // The first poll always checks. Later polls check only when the interval has passed: with an
  // interval of 60 s, a poll 30 s after the last check skips it.
  if (!schedule_check || now - *schedule_check >= options_.schedule_interval) {
    schedule_check = now;
    guarded([this] { check_schedules(); });
  }
  // The timer is re-armed only here, so a poll that closed the window leaves it stopped.
  poll_timer_->start(options_.poll_interval);
}

bool MainWindow::poll_active() const { return poll_timer_->isActive(); }

void MainWindow::handle(const UiEvent& pair) {
  // An entry that converts to no event is dropped.
  if (std::optional<WindowEvent> event = window_event(pair)) handle(*event);
}

void MainWindow::handle(const WindowEvent& event) {
  // When set, watch sees every event before it is handled.
  if (watch) watch(event);
  std::visit(Overloaded{
                 [&](const StatusEvent& status) { set_status(status.text); },
                 [&](const Access& access) {
                   model.apply_access(access);
                   render();
                 },
                 [&](const SignedOutEvent&) {
                   model.apply_signed_out();
                   render();
                   // Signing out clears the model state, so both the controls and the table are
                   // redrawn.
                   render_table();
                 },
                 [&](const RowsEvent& rows) {
                   model.apply_rows(rows.items);
                   render_table();
                 },
                 [&](const TaskDone& done) { handle_done(done.failure); },
                 [&](const CloseWindowEvent&) {},  // the poll closes the window itself
                 [&](const AssistedRequest& request) { open_assisted(*this, request); },
                 [&](const AssistedErrorEvent& refused) { show_assisted_error(*this, refused.message); },
                 [&](const AssistedCloseEvent&) { close_assisted(*this); },
                 [&](const FolderPreview& preview) { open_folder_preview(*this, preview); },
                 [&](const FolderProgress& progress) { show_folder_progress(progress); },
                 [&](const FolderDone& done) { show_folder_done(done); },
             },
             event);
}

void MainWindow::handle_done(const TaskFailure& failure) {
  // The task is over, so any open update box is finished before the model settles.
  if (update_box_) update_box_->finish();
  // task_done reports whether a pending stop must now be settled with a release task.
  const bool settle = model.task_done(runtime->tenant, failure);
  render();
  if (settle) settle_stop();
}

// ---- the queue table -----------------------------------------------------------

void MainWindow::clear_table() {
  model.clear_rows();
  render_table();
}

void MainWindow::render_table() {
  // Blocking signals keeps clear() and setSelected from rewriting model.selected through the
  // selection handler.
  QSignalBlocker quiet(ui_->queue);  // the model keeps the selection
  ui_->queue->clear();
  for (const QueueRow& row : model.rows) {
    auto* item = new QTreeWidgetItem(QStringList{qt(row.uc), qt(row.holder), qt(row.mode), qt(row.competence)});
    item->setData(0, Qt::UserRole, qt(row.job_id));
    ui_->queue->addTopLevelItem(item);
    // The row whose job id matches the kept selection is selected again.
    if (model.selected == row.job_id) item->setSelected(true);
  }
}

void MainWindow::sort(int column) {
  model.sort(column);
  render_table();
}

std::optional<std::string> MainWindow::selected_job() const { return model.selected; }

std::vector<std::string> MainWindow::row_ids() const { return model.row_ids(); }

// ---- tenants, login and logout -------------------------------------------------

std::string MainWindow::tenant_text() const { return model.tenant; }

void MainWindow::set_tenant_text(const std::string& text) {
  model.tenant = text;
  render();
}

void MainWindow::login() {
  // The rows, choices and tenant are cleared before the login task, so the previous tenant's queue
  // is not shown during sign-in.
  stop_signal->rearm();
  model.clear_rows();
  model.choices.clear();
  model.tenant.clear();
  render_table();
  submit([this] {
    runtime->login();
    refresh();
  });
}

void MainWindow::logout() {
  submit([this] {
    runtime->logout();
    put(SignedOutEvent{});
  });
}

void MainWindow::change(const std::string& picked) {
  model.tenant = picked;
  // Picking the tenant already in force only updates the model text; no task starts.
  if (picked == runtime->tenant) return;
  clear_table();
  submit([this, picked] {
    put(StatusEvent{"Conferindo a troca para " + picked + " na matriz..."});
    try {
      runtime->switch_tenant(picked);
    } catch (const ArvendoError& failure) {
      // The switch failure is rethrown with the requested and the current tenant named, so the
      // failed task's text says which tenant remains.
      throw ProtocolError("Nao foi possivel trocar para " + picked + ". Contratante atual: " + runtime->tenant + ". " +
                          failure.what());
    }
    refresh();
    put(StatusEvent{"Contratante " + runtime->tenant + " selecionado. Fila atualizada."});
  });
}

void MainWindow::panel() {
  submit([this] {
    std::optional<std::filesystem::path> chrome = chrome_path();
    // A missing Chrome fails the task with this text.
    if (!chrome) throw ProtocolError("Chrome nao encontrado neste computador.");
    std::string address = runtime->panel_url();
    start_detached({utf8_from_path(*chrome), address});
  });
}

// ---- the local-copy folder -------------------------------------------------------


void MainWindow::choose_folder() {
  // The folder is not chosen while a task runs.
  if (model.busy) return;
  const std::string tenant = runtime->tenant;
  std::optional<QString> picked = pick_folder("Pasta para copias das faturas");
  if (!picked || picked->isEmpty()) return;
  // The picker runs its own event loop, in which the schedule check may have
  // started a batch that switches tenants: the choice was made for `tenant`
  // and is stored only while the worker is idle and that is still the tenant.
  if (model.busy || runtime->tenant != tenant) {
    error("Pasta local", qt(FOLDER_DURING_TASK_TEXT));
    return;
  }
  QString folder = QDir::toNativeSeparators(*picked);
  // Only file-system and value failures turn into the returned text; on such a failure the model
  // keeps its previous folder.
  if (auto failed = failure_of([&] { runtime->set_pdf_folder(utf8(folder)); }, FILE_SYSTEM | VALUE)) {
    error("Pasta local", qt(*failed));
    return;
  }
  model.folder = utf8(folder);
  render();
}

void MainWindow::toggle_copy() {
  // The check box shows the model's folder again in every case but a choice.
  if (!model.busy) {
    // Checking the box opens the picker, while unchecking it clears the stored folder.
    if (ui_->local_copy->isChecked()) {
      choose_folder();
    } else if (auto failed = failure_of([&] { runtime->set_pdf_folder(""); }, FILE_SYSTEM | VALUE)) {
      // The stored folder stays in force; say so rather than pretend it was cleared.
      error("Pasta local", qt(*failed));
    } else {
      model.folder.clear();
    }
  }
  // render sets the check box from model.folder, so a cancelled picker or a failed clear puts the
  // box back to match the folder in force.
  render();
}

// ---- stop, close and the schedules ---------------------------------------------

void MainWindow::stop() {
  // A second press while already stopping does nothing.
  if (model.stopping) return;
  stop_signal->press();
  // So that the scheduler does not start the due entry again within its hour.
  failure_of([&] { schedules.cancel_due(options_.clock()); }, FILE_SYSTEM | VALUE | RUNTIME);
  // press_stop says whether the stop can be settled now or must wait for the running task's
  // TaskDone.
  const bool settle_now = model.press_stop();
  render();
  render_table();
  if (settle_now) settle_stop();
}

void MainWindow::settle_stop() {
  model.begin_settlement();
  // The release runs as its own task on the worker, and its result comes back as a status event.
  submit([this] {
    Json released = runtime->stop_and_release();
    // value() gives 0 paused when the reply carries no count.
    put(StatusEvent{"Lote parado. Troca de contratante liberada. " + std::to_string(released.value("paused", 0)) +
                    " pendencia(s) preservada(s) no contratante de origem, sem confirmacao de envio."});
  });
}

bool MainWindow::request_close() {
  // A busy window presses stop and refuses to close; the user has to close again after the task
  // has ended.
  if (model.busy) {
    stop();
    information("Coleta", "Aguarde o encerramento da tarefa antes de fechar.");
    return false;
  }
  closing_ = true;
  poll_timer_->stop();
  // The timer is stopped and the executor shut down only once the close is certain.
  executor_.shutdown();
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  bool close_now = false;
  // Once closing_ is set, later close events are accepted without asking again. A throw leaves
  // close_now false, so the close is ignored.
  guarded([&] { close_now = closing_ || request_close(); });
  if (close_now)
    event->accept();
  else
    event->ignore();
}

void MainWindow::check_schedules() {
  std::optional<std::string> failed = failure_of(
      [&] {
        const Instant now = options_.clock();
        schedules.queue_due(now);
        // due_entry is given the stored entries, the time, whether the client holds an
        // authorization and the current tenant, and yields the entry to start, if any.
        std::optional<Json> entry =
            model.due_entry(schedules.load(), now, runtime->client->authorization().has_value(), runtime->tenant);
        if (entry) scheduled_start(*this, *entry);
      },
      FILE_SYSTEM | VALUE | RUNTIME);
  // Failures of those kinds show as a status line that starts with "Agenda nao iniciada".
  if (failed) set_status("Agenda nao iniciada: " + *failed);
}

// ---- widgets -----------------------------------------------------------------------

void MainWindow::guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    // Errors of the known families show their own message; anything else shows the fixed
    // task-failure text.
    set_status(failure_text(std::current_exception(), TASK_FAILED_TEXT));
  }
}

void MainWindow::set_status(const std::string& text) {
  // While it is open, the update box mirrors every status text.
  if (update_box_) update_box_->show_progress(text);
  model.status = text;
  set_wrapped_text(ui_->status_line, qt(text), STATUS_WRAP);
}

void MainWindow::render() {
  set_wrapped_text(ui_->status_line, qt(model.status), STATUS_WRAP);
  {
    QSignalBlocker quiet(ui_->tenant);
    ui_->tenant->clear();
    for (const std::string& code : model.choices) ui_->tenant->addItem(qt(code));
    // An empty tenant selects nothing, and a tenant missing from the choices also gives -1.
    const int index = model.tenant.empty() ? -1 : ui_->tenant->findText(qt(model.tenant));
    ui_->tenant->setCurrentIndex(index);
    // A text outside the choices shows without becoming one.
    ui_->tenant->setPlaceholderText(index < 0 ? qt(model.tenant) : QString());
    ui_->tenant->setEnabled(model.tenant_enabled);
  }
  ui_->local_copy->setChecked(!model.folder.empty());
  const QString path = model.folder.empty() ? QString(NO_FOLDER_TEXT) : qt(model.folder);
  set_wrapped_text(ui_->local_path, path, LOCAL_PATH_WRAP);
  // The progress bar starts and stops only when busy changes, so repeated renders do not restart
  // it.
  for (QWidget* control : busy_controls) control->setEnabled(!model.busy);
  if (model.busy && !ui_->progress->moving()) ui_->progress->start(options_.progress_step_ms);
  if (!model.busy && ui_->progress->moving()) ui_->progress->stop();
}

void MainWindow::open_update_box(std::shared_ptr<Event> cancel) {
  // An update box that is still open is finished before the new one replaces it.
  if (update_box_) update_box_->finish();
  update_box_ = new UpdateBox(this, std::move(cancel));
  update_box_->show();
}

bool MainWindow::allowed(Action action) {
  std::optional<VerifiedRelease> known = update();
  // The facts are whether a release is known, whether it requires an update, and whether the
  // native host manifest exists under the data folder's chrome-bridge.
  ActionFacts facts{known.has_value(), known && known->update_required,
                    std::filesystem::exists(data_root() / "chrome-bridge" / NATIVE_HOST_MANIFEST_FILE)};
  Decision decision = model.decide(action, facts);
  if (decision.refusal) show_box(*decision.refusal);
  // A setup_chrome decision starts the Chrome setup right away and returns false, so the requested
  // action does not run.
  if (decision.kind == Decision::setup_chrome) setup_chrome(*this, options_.prepare_chrome);
  return decision.kind == Decision::go;
}

void MainWindow::show_box(const Box& box) {
  (box.kind == BoxKind::error ? error : information)(qt(box.title), qt(box.text));
}
std::string MainWindow::status_text() const { return utf8(ui_->status_line->text()); }
QLabel* MainWindow::status_line() const { return ui_->status_line; }
QTreeWidget* MainWindow::queue() const { return ui_->queue; }
QComboBox* MainWindow::tenant_combo() const { return ui_->tenant; }
QCheckBox* MainWindow::local_copy() const { return ui_->local_copy; }
QLabel* MainWindow::local_path() const { return ui_->local_path; }

QPushButton* MainWindow::button(const QString& text) const {
  // Finds a button by its exact text: the first match among the children, or nullptr when none
  // matches.
  for (QPushButton* candidate : findChildren<QPushButton*>())
    if (candidate->text() == text) return candidate;
  return nullptr;
}

}  // namespace arvendo::ui
