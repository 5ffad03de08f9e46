// "Agendar lote" (offscreen): what the dialog shows for a stored or missing
// schedule, the validation, and saving through a Windows PowerShell stand-in
// under a test SystemRoot, which records what it was asked to register.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <fstream>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/environment.h"
#include "scheduling/windows_task.h"
#include "support/fake_powershell.h"
#include "ui/schedule_dialog.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// 2026-01-07 (a Wednesday) at `hour`:00 in UTC-3.
Instant january_7(int hour) {
  return *parse_iso8601("2026-01-07T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00-03:00");
}

class ScheduleDialogTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    exe_ = home_ / "versions/0.2.20/Arvendo/Arvendo.exe";
    fs::create_directories(exe_.parent_path());
    write_text_file(exe_, "agent");
    set_environment("SystemRoot", utf8_from_path(home_ / "Windows"));
    powershell_.emplace(home_ / "Windows", "ARVENDO_SCHEDULE_JSON");
  }
  void TearDown() override {
    delete dialog_.data();
    unset_environment("SystemRoot");
    WindowFixture::TearDown();
  }

  // The PowerShell stand-in answers `answer` from now on, its record of an
  // earlier start forgotten.
  void powershell(const PowerShellAnswer& answer) {
    // Forgetting the earlier run first means registered() reports only the next save; the refusal
    // loop depends on this for its reaches_windows check.
    powershell_->forget();
    powershell_->answer_with(answer);
  }
  std::optional<Json> registered() const {
    return powershell_->ran() ? parse_json(powershell_->payload_text()) : std::nullopt;
  }
  // Registration with the stand-in, as the installed Arvendo.exe would do it.
  ui::ScheduleDialog::Register windows(std::chrono::milliseconds limit = 30s) const {
    return [exe = exe_, limit](const Json& entry) { scheduling::sync_windows_schedule(entry, exe, std::nullopt, limit); };
  }

  fs::path store_root() const { return home_ / "Arvendo"; }
  // This is nullopt while schedules.json does not exist; the cancel and refusal tests use that to
  // show that nothing was stored.
  std::optional<std::string> stored_text() const { return read_file(store_root() / "schedules.json"); }

  // The default now is 04:00 on 7 January, one hour before the default 05:00 run. An empty reg
  // falls back to windows(), so callers pass Register{} to get the installed-program registration.
  ui::ScheduleDialog& open(Instant now = january_7(4), ui::ScheduleDialog::Register reg = {}) {
    dialog_ = new ui::ScheduleDialog(nullptr, scheduling::ScheduleStore(store_root()), "QSD",
                                     [this] { ++saved_; }, now, reg ? std::move(reg) : windows());
    // Error boxes are recorded as "error:title:text" instead of being shown, so tests can compare
    // them as plain strings.
    dialog_->error = [this](const QString& title, const QString& text) {
      boxes_.push_back("error:" + title.toStdString() + ":" + text.toStdString());
    };
    dialog_->show();
    return *dialog_;
  }
  std::vector<bool> ticked() const {
    std::vector<bool> days;
    // The day boxes are indexed 0 to 6. In these tests 0 is Monday, 2 is Wednesday, 5 is "Sab" and
    // 6 is the last day.
    for (int day = 0; day < 7; ++day) days.push_back(dialog_->day_box(day)->isChecked());
    return days;
  }

  fs::path exe_;
  std::optional<FakePowerShell> powershell_;
  QPointer<ui::ScheduleDialog> dialog_;
  int saved_ = 0;
};

}  // namespace

TEST_F(ScheduleDialogTest, WithoutAStoredScheduleItOpensWithTheDefaultEntry) {
  auto& dialog = open();
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Agendamento - QSD");
  EXPECT_TRUE(dialog.isModal());
  EXPECT_FALSE(dialog.enabled_box()->isChecked());
  // With no stored entry, the dialog opens at 05:00 with every day ticked and disabled, so the
  // label reads "desativado".
  EXPECT_EQ(dialog.time_edit()->text().toStdString(), "05:00");
  EXPECT_EQ(ticked(), std::vector<bool>(7, true));
  EXPECT_EQ(dialog.next_run_label()->text().toStdString(), "Proxima: desativado");
  EXPECT_EQ(dialog.day_box(5)->text().toStdString(), "Sab");
}

TEST_F(ScheduleDialogTest, NextRunIsShownInUtcMinusThreeFromTheStoredEntry) {
  struct Case {
    Json days;
    int hour;  // of 7 January, UTC-3
    const char* shown;
  };
  // 7 January is a Wednesday. At 04:00, with every day ticked, the next run is the same day at
  // 05:00; at 06:00 it has passed, so the next run is 08/01. Monday only gives 12/01. Wednesday at
  // 06:00 skips to the next week, 14/01.
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6}, 4, "Proxima: 07/01 05:00"},
      {{0, 1, 2, 3, 4, 5, 6}, 6, "Proxima: 08/01 05:00"},
      {{0}, 4, "Proxima: 12/01 05:00"},  // Monday only, from a Wednesday
      {{2}, 6, "Proxima: 14/01 05:00"},  // today's run has passed: next week's
  };
  for (const auto& c : cases) {
    // Each case stores a QSD entry before opening the dialog, so the dialog has to read its state
    // from the store.
    scheduling::ScheduleStore(store_root())
        .save(Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "05:00"}, {"days", c.days}});
    auto& dialog = open(january_7(c.hour));
    EXPECT_EQ(dialog.next_run_label()->text().toStdString(), c.shown) << c.days << " at " << c.hour;
    EXPECT_TRUE(dialog.enabled_box()->isChecked());
    // The label stays as it opened while the user edits.
    dialog.time_edit()->setText("09:15");
    EXPECT_EQ(dialog.next_run_label()->text().toStdString(), c.shown);
    // Deleting here gives the next case a fresh dialog, and the QPointer turns null.
    delete dialog_.data();
  }
}

TEST_F(ScheduleDialogTest, SaveRegistersWithWindowsThenStoresKeepingTheBookkeeping) {
  // last_run and pending_at are not fields the dialog edits. The test expects them to survive the
  // save unchanged.
  scheduling::ScheduleStore(store_root())
      .save(Json{{"tenant", "QSD"}, {"enabled", false}, {"time", "05:00"}, {"days", {0, 1}},
                 {"last_run", "2026-01-05T05:00:00-03:00"}, {"pending_at", ""}});
  auto& dialog = open();
  EXPECT_EQ(ticked(), (std::vector<bool>{true, true, false, false, false, false, false}));
  dialog.enabled_box()->setChecked(true);
  // Surrounding spaces are trimmed: "  06:30 " is both registered and stored as "06:30".
  dialog.time_edit()->setText("  06:30 ");
  dialog.day_box(0)->setChecked(false);
  dialog.day_box(6)->setChecked(true);
  // The days are ticked in the order 6 then 2, yet they are sent in ascending order as {1, 2, 6}.
  dialog.day_box(2)->setChecked(true);
  dialog.save_button()->click();

  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(saved_, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.isVisible());
  auto sent = registered();
  ASSERT_TRUE(sent);
  // The task name is "Arvendo_" followed by the tenant.
  EXPECT_EQ((*sent)["task_name"], "Arvendo_QSD");
  EXPECT_EQ((*sent)["time"], "06:30");
  EXPECT_EQ((*sent)["enabled"], true);
  EXPECT_EQ((*sent)["days"], Json({1, 2, 6}));
  // After a successful registration, the store holds the edited fields merged with the bookkeeping
  // that was kept.
  EXPECT_EQ(scheduling::ScheduleStore(store_root()).load()["QSD"],
            (Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "06:30"}, {"days", {1, 2, 6}},
                  {"last_run", "2026-01-05T05:00:00-03:00"}, {"pending_at", ""}}));
}

TEST_F(ScheduleDialogTest, RefusalsKeepTheDialogOpenAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(ui::ScheduleDialog&)> edit;
    PowerShellAnswer powershell;
    std::optional<ui::ScheduleDialog::Register> registration;
    std::string box;
    bool reaches_windows;
  };
  const std::string invalid = std::string("error:Agendamento:") + scheduling::INVALID_ENTRY;
  // Bad input is refused before PowerShell runs, as are a missing day, a blank time, "24:00" and
  // the single-digit "7:00". A non-zero exit and a timeout do reach Windows. A registration made
  // without the exe path fails before PowerShell starts.
  const std::vector<Case> cases = {
      {"no day", [](auto& d) { for (int i = 0; i < 7; ++i) d.day_box(i)->setChecked(false); }, {}, {}, invalid, false},
      {"empty time", [](auto& d) { d.time_edit()->setText("   "); }, {}, {}, invalid, false},
      {"24:00", [](auto& d) { d.time_edit()->setText("24:00"); }, {}, {}, invalid, false},
      {"7:00", [](auto& d) { d.time_edit()->setText("7:00"); }, {}, {}, invalid, false},
      {"Windows refuses", [](auto&) {}, {.exit = 1}, {}, std::string("error:Agendamento:") + scheduling::TASK_REFUSED, true},
      {"Windows does not answer in time", [](auto&) {}, {.sleep_ms = 60000}, windows(300ms),
       "error:Agendamento:Windows PowerShell nao terminou no prazo.", true},
      {"not the installed program",
       [](auto&) {}, {}, ui::ScheduleDialog::Register([](const Json& e) { scheduling::sync_windows_schedule(e); }),
       std::string("error:Agendamento:") + scheduling::NEEDS_INSTALLED_APP, false},
  };
  for (const auto& c : cases) {
    powershell(c.powershell);
    boxes_.clear();
    // value_or(Register{}) yields an empty Register, which open() replaces with windows().
    auto& dialog = open(january_7(4), c.registration.value_or(ui::ScheduleDialog::Register{}));
    dialog.enabled_box()->setChecked(true);
    c.edit(dialog);
    dialog.save_button()->click();
    EXPECT_EQ(boxes_, std::vector<std::string>{c.box}) << c.name;
    EXPECT_TRUE(dialog.isVisible()) << c.name;
    EXPECT_EQ(saved_, 0) << c.name;
    // Nothing is stored even when Windows was asked, because the store is written only after
    // registration succeeds.
    EXPECT_EQ(stored_text(), std::nullopt) << c.name;
    EXPECT_EQ(registered().has_value(), c.reaches_windows) << c.name;
    delete dialog_.data();
  }
}

TEST_F(ScheduleDialogTest, CancelAfterEditingChangesNothing) {
  auto& dialog = open();
  dialog.enabled_box()->setChecked(true);
  dialog.time_edit()->setText("07:45");
  // Cancel discards the edits without registering or storing anything.
  dialog.cancel_button()->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(stored_text(), std::nullopt);
  EXPECT_FALSE(registered());
  EXPECT_EQ(saved_, 0);
}

// A tenant must be chosen before the dialog opens. A schedules.json that cannot be parsed shows an
// error and opens no dialog. Once the file is removed, the dialog opens as a modal child of the
// window.
TEST_F(ScheduleDialogTest, TheWindowsButtonNeedsALoginOpensForTheTenantAndReportsTheSave) {
  ui::MainWindowOptions options;
  options.register_schedule = windows();
  auto& window = make_window(options);
  window.button("Agendar lote")->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"info:Agendamento:Entre no contratante antes de configurar a agenda."});
  EXPECT_EQ(window.findChild<ui::ScheduleDialog*>(), nullptr);

  // A damaged schedules.json is told, and the window goes on.
  boxes_.clear();
  // Giving the window tenant choices and QSD as its tenant counts as signed in here.
  window.model.choices = {"VORELIA", "QSD"};
  window.set_tenant_text("QSD");
  fs::create_directories(store_root());
  write_text_file(store_root() / "schedules.json", "{not json");
  window.button("Agendar lote")->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{std::string("error:Agendamento:") + scheduling::INVALID_FILE});
  EXPECT_EQ(window.findChild<ui::ScheduleDialog*>(), nullptr);

  fs::remove(store_root() / "schedules.json");
  window.button("Agendar lote")->click();
  QPointer<ui::ScheduleDialog> dialog = window.findChild<ui::ScheduleDialog*>();
  ASSERT_FALSE(dialog.isNull());
  EXPECT_EQ(dialog->tenant(), "QSD");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
  // Saving without edits registers and stores the default entry, which is disabled.
  dialog->save_button()->click();
  EXPECT_EQ(window.status_text(), "Agendamento salvo. Horario UTC-3.");
  // The dialog goes away through a deferred delete after saving, so the posted deletes are flushed
  // before checking that the QPointer is null.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(scheduling::ScheduleStore(store_root()).load()["QSD"]["enabled"], false);
}
