/*
 * Shows and saves one tenant's weekly schedule. The constructor loads the store, fills the enabled
 * box, the time field and the seven day boxes from the tenant's entry or a default one, and writes
 * the next-run label once. entry() reads the widgets back into a JSON entry. save() validates that
 * entry, passes it to the registration function, stores it, and closes the dialog only when all
 * three succeed; any failure goes to the replaceable `error` callback and the dialog stays open.
 */
#include "ui/schedule_dialog.h"
#include "ui/qt_text.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "scheduling/windows_task.h"
#include "ui/model/failures.h"
#include "ui_schedule_dialog.h"
#include "updates/powershell.h"

namespace arvendo::ui {

std::string schedule_failure_text(const std::exception& failure) {
  // Messages from the known failure families and from a PowerShell timeout are shown as they are.
  // Any other exception gets the generic SCHEDULE_NOT_SAVED text, so its what() never reaches the
  // box.
  if (is_value_failure(failure) || is_runtime_failure(failure) || is_file_system_failure(failure))
    return failure.what();
  // Windows PowerShell past its limit: the registration did not happen.
  if (dynamic_cast<const PowerShellTimeout*>(&failure) != nullptr) return failure.what();
  return SCHEDULE_NOT_SAVED;
}

Json default_schedule(const std::string& tenant) {
  return Json{{"tenant", tenant}, {"enabled", false}, {"time", "05:00"}, {"days", {0, 1, 2, 3, 4, 5, 6}}};
}

std::string schedule_instant_text(Instant instant) {
  // YYYY-MM-DDTHH:MM:SS-03:00, read back as DD/MM HH:MM.
  const std::string text = format_iso8601(std::chrono::floor<std::chrono::minutes>(instant),
                                          scheduling::BRT_OFFSET_MINUTES);
  // Depends on fixed offsets in the ISO text. For YYYY-MM-DDTHH:MM:SS-03:00, offset 8 gives DD,
  // offset 5 gives MM, and offsets 11 to 15 give HH:MM, which makes "DD/MM HH:MM".
  return text.substr(8, 2) + "/" + text.substr(5, 2) + " " + text.substr(11, 5);
}

// An empty register_task falls back to sync_windows_schedule. An exception from store_.load() or
// from a malformed entry escapes the constructor, and the caller turns it into an error box.
ScheduleDialog::ScheduleDialog(QWidget* parent, scheduling::ScheduleStore store, std::string tenant,
                               std::function<void()> on_save, Instant now, Register register_task)
    : QDialog(parent),
      ui_(std::make_unique<Ui::ScheduleDialog>()),
      store_(std::move(store)),
      tenant_(std::move(tenant)),
      on_save_(std::move(on_save)),
      register_(register_task ? std::move(register_task)
                              : Register([](const Json& entry) { scheduling::sync_windows_schedule(entry); })) {
  ui_->setupUi(this);
  setWindowTitle(qt(std::string(SCHEDULE_TITLE) + " - " + tenant_));
  setModal(true);
  days_ = {ui_->day_0, ui_->day_1, ui_->day_2, ui_->day_3, ui_->day_4, ui_->day_5, ui_->day_6};
  // Paddings the form cannot state: 10 above and below the two labels, 3 at
  // either side of each day.
  ui_->time_label->setContentsMargins(0, 10, 0, 10);
  ui_->next_run->setContentsMargins(0, 10, 0, 10);
  for (QCheckBox* day : days_) day->setContentsMargins(3, 0, 3, 0);
  ui_->time->setFixedWidth(ui_->time->fontMetrics().horizontalAdvance(QString(8, QChar('0'))) + 12);
  error = [this](const QString& title, const QString& text) { QMessageBox::critical(this, title, text); };

  Json entries = store_.load();
  const Json shown = entries.contains(tenant_) ? entries[tenant_] : default_schedule(tenant_);
  ui_->enabled->setChecked(shown["enabled"] == true);
  ui_->time->setText(qt(shown["time"].get<std::string>()));
  // The day numbers are indices into days_. A number outside 0..6 makes days_.at throw
  // std::out_of_range, and that failure also escapes the constructor.
  for (const Json& day : shown["days"]) days_.at(day.get<size_t>())->setChecked(true);
  // Computed only here from `now`. Later edits to the widgets leave the label unchanged.
  std::optional<Instant> next = scheduling::next_run(shown, now);
  ui_->next_run->setText(qt("Proxima: " + (next ? schedule_instant_text(*next) : std::string(SCHEDULE_DISABLED))));

  connect(ui_->save_button, &QPushButton::clicked, this, [this] { save(); });
  connect(ui_->cancel_button, &QPushButton::clicked, this, [this] { reject(); });
}

ScheduleDialog::~ScheduleDialog() = default;

// Days come out in ascending order, each day at most once. The time is trimmed but not checked
// here; validate() does that in save().
Json ScheduleDialog::entry() const {
  Json days = Json::array();
  for (size_t day = 0; day < days_.size(); ++day)
    if (days_[day]->isChecked()) days.push_back(day);
  return Json{{"tenant", tenant_},
              {"enabled", ui_->enabled->isChecked()},
              {"time", utf8(ui_->time->text().trimmed())},
              {"days", days}};
}

void ScheduleDialog::save() {
  const Json chosen = entry();
  try {
    scheduling::validate(chosen);
    register_(chosen);  // Windows first: a refusal leaves the stored schedule as it was
    store_.save(chosen);
  } catch (const std::exception& failure) {
    error(SCHEDULE_TITLE, qt(schedule_failure_text(failure)));
    return;
  }
  if (on_save_) on_save_();
  accept();
}

QCheckBox* ScheduleDialog::enabled_box() const { return ui_->enabled; }
QLineEdit* ScheduleDialog::time_edit() const { return ui_->time; }
QCheckBox* ScheduleDialog::day_box(int day) const { return days_.at(static_cast<size_t>(day)); }
QLabel* ScheduleDialog::next_run_label() const { return ui_->next_run; }
QPushButton* ScheduleDialog::save_button() const { return ui_->save_button; }
QPushButton* ScheduleDialog::cancel_button() const { return ui_->cancel_button; }

}  // namespace arvendo::ui
