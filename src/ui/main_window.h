#pragma once
// The main window: its state, the single background worker, the UI event
// queue drained by the poll, the queue table, login, logout, tenant change,
// the tenant panel and the local-copy folder. Layout and texts live in
// main_window.ui; this class holds the behaviour.
//
// Threads: the UI thread alone touches widgets and the state flags. Tasks run
// one at a time on the worker and report only by putting UI events on
// `events` (window_events.h); the completion of every task puts its TaskDone.
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/queue.h"
#include "protocol/access.h"
#include "runtime/session.h"
#include "scheduling/schedules.h"
#include "ui/model/stop_signal.h"
#include "ui/model/window_model.h"
#include "ui/task_pool.h"
#include "ui/update_box.h"
#include "ui/window_events.h"
#include "updates/install.h"
#include "updates/manifest.h"

class QCloseEvent;
class QTimer;
class QPushButton;
class QTreeWidget;
class QComboBox;
class QLabel;
class QCheckBox;

namespace Ui {
class MainWindow;
}

namespace arvendo::ui {

class AssistedDialog;

// Wrap widths of the status line and the local-copy path, in pixels.
inline constexpr int STATUS_WRAP = 850;
inline constexpr int LOCAL_PATH_WRAP = 430;

struct MainWindowOptions {
  RuntimeOptions runtime;
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds schedule_interval{5000};
  int progress_step_ms = 12;
  // The current instant for the schedules (tests fix it).
  std::function<Instant()> clock = utc_now;
  // Runs one supervised batch for the runtime, reporting to the queue; empty:
  // the product's supervisor with workers of this executable.
  std::function<Json(LocalRuntime&, EventQueue&)> supervise;
  // The least pause of a scheduled batch after the matrix was unavailable.
  std::chrono::milliseconds schedule_retry{120000};
  // The start-up task; empty: the product's (tests give their own).
  std::function<void()> startup;
  // The Chrome integration's preparation for "Configurar Chrome"; empty: the
  // product's, on the data root.
  std::function<std::filesystem::path()> prepare_chrome;
  // The Windows task registration of a saved schedule; empty: the product's.
  std::function<void(const Json& entry)> register_schedule;
  // The installer's limits for "Atualizar aplicativo" (its cancel event is the update box's).
  InstallOptions install;
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Builds the runtime for the last tenant and the schedule store on the data
  // root; a failure here (for example no data root) escapes.
  explicit MainWindow(std::optional<std::string> schedule_tenant = std::nullopt, MainWindowOptions options = {});
  ~MainWindow() override;

  // Submits the start-up task and arms the poll (run() calls it once shown).
  void start();

  // Runs `fn` as the next background task, or refuses while busy (false).
  bool submit(std::function<void()> fn);
  // Task body: login status, allowed tenants, then the pending queue.
  void refresh();
  // Puts one UI event (any thread).
  void put(WindowEvent event);

  // Handlers, all on the UI thread.
  void poll();
  void handle(const WindowEvent& event);
  // A queued pair as the poll takes it; a kind the window does not show is dropped.
  void handle(const UiEvent& pair);
  void sort(int column);
  void change(const std::string& picked);
  void panel();
  void choose_folder();
  void toggle_copy();
  void login();
  void logout();
  void stop();
  void settle_stop();
  // The window manager's close request and the "close" event: false while
  // busy (the window stays open).
  bool request_close();
  // The schedule check: queue due entries, then start the first startable one.
  void check_schedules();

  // State (see the class comment for which thread may touch what).
  std::unique_ptr<LocalRuntime> runtime;
  // "Parar" on the runtime's stop event: presses that running work never erases.
  std::unique_ptr<StopSignal> stop_signal;
  scheduling::ScheduleStore schedules;
  std::shared_ptr<EventQueue> events;
  // The window's state and rules; the widgets render it after every change.
  WindowModel model;
  std::vector<QWidget*> busy_controls;
  std::optional<std::chrono::steady_clock::time_point> schedule_check;

  // The last verified release manifest; tasks replace it, the UI thread reads it.
  std::optional<VerifiedRelease> update() const;
  void set_update(std::optional<VerifiedRelease> release);

  // Sees every event just before the window handles it (tests follow the status texts this way).
  std::function<void(const WindowEvent&)> watch;
  // The open assisted dialog, at most one; empty once its task has closed it.
  QPointer<AssistedDialog> assisted;

  // Message boxes and the folder picker, replaceable so tests see what a user would.
  std::function<void(const QString& title, const QString& text)> information;
  std::function<void(const QString& title, const QString& text)> error;
  std::function<std::optional<QString>(const QString& title)> pick_folder;

  // Widgets other parts and tests read.
  QLabel* status_line() const;
  QTreeWidget* queue() const;
  QComboBox* tenant_combo() const;
  QCheckBox* local_copy() const;
  QLabel* local_path() const;
  QPushButton* button(const QString& text) const;
  Ui::MainWindow& form() const { return *ui_; }

  // Shows the model's state on the widgets.
  void render();
  void clear_table();
  // The checks of a press, in their order: true when its task may be
  // submitted; otherwise the refusal's box is shown (or the Chrome setup
  // opened) and nothing runs.
  bool allowed(Action action);
  // Opens the update box for the running update task, with the installer's
  // cancel event; it follows the status texts and closes when the task is done.
  void open_update_box(std::shared_ptr<Event> cancel);
  UpdateBox* update_box() const { return update_box_; }
  // Shows a box of a refused press.
  void show_box(const Box& box);

  void set_status(const std::string& text);
  std::string status_text() const;
  // The combo box's text: its current choice, or the text it shows without one.
  std::string tenant_text() const;
  void set_tenant_text(const std::string& text);
  // The job id of the selected row, or nothing.
  std::optional<std::string> selected_job() const;
  // Row identifiers in displayed order.
  std::vector<std::string> row_ids() const;
  bool poll_active() const;
  const MainWindowOptions& options() const { return options_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void handle_done(const TaskFailure& failure);
  void render_table();
  // Runs a UI-thread handler; a failure it lets escape shows on the status line.
  void guarded(const std::function<void()>& handler);

  std::unique_ptr<Ui::MainWindow> ui_;
  MainWindowOptions options_;
  QTimer* poll_timer_ = nullptr;
  QPointer<UpdateBox> update_box_;
  bool closing_ = false;
  mutable std::mutex update_mutex_;
  std::optional<VerifiedRelease> update_;
  // Last, so that it goes first: the worker is joined while everything its
  // task may touch still exists.
  TaskPool executor_;
};

}  // namespace arvendo::ui
