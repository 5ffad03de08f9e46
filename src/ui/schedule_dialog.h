#pragma once
// "Agendar lote": one tenant's weekly schedule, its time in UTC-3 and its
// weekdays. Saving validates the entry, registers it with the Windows Task
// Scheduler and only then stores it, so schedules.json never promises a run
// that Windows refused. Layout and texts live in schedule_dialog.ui; this
// class holds the behaviour.
//
// Everything runs on the UI thread, the registration included (it waits for
// Windows PowerShell, at most 30 seconds).
#include <QDialog>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "scheduling/schedules.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class ScheduleDialog;
}

namespace arvendo::ui {

inline constexpr const char* SCHEDULE_TITLE = "Agendamento";
inline constexpr const char* SCHEDULE_NEEDS_LOGIN = "Entre no contratante antes de configurar a agenda.";
inline constexpr const char* SCHEDULE_SAVED = "Agendamento salvo. Horario UTC-3.";
inline constexpr const char* SCHEDULE_DISABLED = "desativado";
// A failure outside the known families while saving: nothing was stored.
inline constexpr const char* SCHEDULE_NOT_SAVED = "Nao foi possivel salvar a agenda. Configuracao anterior preservada.";

// The entry the dialog shows when the store holds none for the tenant.
Json default_schedule(const std::string& tenant);
// An instant on the UTC-3 calendar as the dialog shows it: 07/01 05:00.
std::string schedule_instant_text(Instant instant);
// The text a failure of opening or saving shows in the "Agendamento" box.
std::string schedule_failure_text(const std::exception& failure);

class ScheduleDialog : public QDialog {
  Q_OBJECT

 public:
  // Registers one entry with Windows; the default is the Task Scheduler task
  // of the running executable.
  using Register = std::function<void(const Json& entry)>;

  // Loads the store (its refusal of a damaged file escapes) and fills the
  // widgets from the tenant's entry, or the default one. `now` fixes the
  // "Proxima" label, computed once.
  ScheduleDialog(QWidget* parent, scheduling::ScheduleStore store, std::string tenant, std::function<void()> on_save,
                 Instant now = utc_now(), Register register_task = {});
  ~ScheduleDialog() override;

  // "Salvar": validate, register, store; on success on_save and close.
  void save();
  // The entry the widgets describe now.
  Json entry() const;

  // The error box, parented to the dialog; tests record it instead.
  std::function<void(const QString& title, const QString& text)> error;

  QCheckBox* enabled_box() const;
  QLineEdit* time_edit() const;
  QCheckBox* day_box(int day) const;
  QLabel* next_run_label() const;
  QPushButton* save_button() const;
  QPushButton* cancel_button() const;
  const std::string& tenant() const { return tenant_; }

 private:
  std::unique_ptr<Ui::ScheduleDialog> ui_;
  scheduling::ScheduleStore store_;
  std::string tenant_;
  std::function<void()> on_save_;
  Register register_;
  std::vector<QCheckBox*> days_;
};

}  // namespace arvendo::ui
