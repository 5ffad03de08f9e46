// "Importar PDF manualmente (selecionada)" in the main window against the
// real matrix simulator: the refusals before the task, the dialog the waiting
// task opens (above the window, not modal), a refused file and a picked fixture PDF
// archived for the selected job, and a job given back by the close request.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <thread>

#include "collectors/staging.h"
#include "common/files.h"
#include "common/settings.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "matrix_sim.h"
#include "ui/assisted_dialog.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// Fixture that drives the main window's assisted import against a running matrix simulator: tests
// seed jobs through sim_, build the window, and pump the window's event queue themselves through
// handle_until or run_until_idle.
class AssistedWindow : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // The simulator starts before any test builds its window, so the window made later already has
    // a matrix to sign in to and list jobs from.
    start_sim();
    use_quiet_chrome();
  }

  // Seeds one job for tenant VORELIA and UC 10000001 and returns its id; birth_date and competence
  // pass through unchanged, so empty strings let a test check the dialog's fallback texts.
  std::string seed(const std::string& birth_date, const std::string& competence) {
    return sim_->seed_job(Json{{"tenant", "VORELIA"},
                               {"uc", "10000001"},
                               {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", birth_date}}},
                               {"mode", "segunda-via"},
                               {"competence", competence}});
  }

  void select_first_row() {
    // An ASSERT here returns only from this helper, so callers still go on and must check what
    // they get next, as the dialog tests do with ASSERT_FALSE on the QPointer.
    ASSERT_GT(window_->queue()->topLevelItemCount(), 0);
    window_->queue()->setCurrentItem(window_->queue()->topLevelItem(0));
  }

  // Handles the window's events until `done` holds, failing after the limit.
  template <typename Done>
  void handle_until(Done done, std::chrono::milliseconds limit = 60s) {
    // The remaining time is recomputed on each turn and clamped at zero, so a passed deadline asks
    // for an event without waiting rather than with a negative limit; for example, 100 ms left
    // after 59.9 s of a 60 s limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto event = window_->events->get_for(std::max(left, 0ms));
      // Running out of events before `done` holds fails with the window's status, which usually
      // names why the task stopped.
      ASSERT_TRUE(event.has_value()) << "no further event; status: " << window_->status_text();
      window_->handle(*event);
    }
  }

  // Presses the button and waits for the dialog that the task opens.
  ui::AssistedDialog* open_dialog() {
    window_->button("Importar PDF manualmente (selecionada)")->click();
    // The dialog is created by the task, not by the click, so only handling the events the task
    // posts makes it appear.
    handle_until([&] { return window_->findChild<ui::AssistedDialog*>() != nullptr; });
    // Null when handle_until failed; callers hold the result in a QPointer and assert it is not
    // null.
    return window_->findChild<ui::AssistedDialog*>();
  }

  std::string job_state(const std::string& job_id) const {
    // Linear search of the simulator's current jobs; "(none)" for an unknown id keeps a failed
    // comparison readable instead of throwing.
    for (const auto& job : sim_->jobs())
      if (job["job_id"] == job_id) return job["state"].get<std::string>();
    return "(none)";
  }

};

}  // namespace

TEST_F(AssistedWindow, RefusalsBeforeTheTask) {
  seed("01/02/1980", "2026-05");
  auto& window = make_window();
  const char* button = "Importar PDF manualmente (selecionada)";
  // Each of the four presses is refused by a message box and starts no task; the boxes are
  // compared in order below.
  window.button(button)->click();  // no manifest verified yet
  // With release(true) the press is still refused with the same update message as when no manifest
  // was verified.
  window.set_update(release(true));
  window.button(button)->click();
  window.set_update(release(false));
  // Once release(false) is set, the refusal moves on from the update to the sign-in.
  window.button(button)->click();  // signed out
  window.button("Entrar")->click();
  sim_->approve_login(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
  // Lets the sign-in finish; the last press is then refused only because no row is selected, with
  // the same text as when signed out.
  run_until_idle();
  window.button(button)->click();  // no row selected
  EXPECT_EQ(boxes_, (std::vector<std::string>{"error:Atualizacao:Confirme a atualizacao antes de iniciar.",
                                              "error:Atualizacao:Confirme a atualizacao antes de iniciar.",
                                              "info:Coleta assistida:Entre e selecione uma tarefa do seu contratante.",
                                              "info:Coleta assistida:Entre e selecione uma tarefa do seu contratante."}));
  EXPECT_FALSE(window.model.busy);
  // No lease on the simulator shows that no refused press reached the matrix.
  EXPECT_TRUE(sim_->leases().empty());

  // The task's events without an open dialog are dropped.
  window.handle(ui::AssistedErrorEvent{"Arquivo nao aceito."});
  // Error and close events that arrive with no dialog open must be dropped, not create or crash a
  // dialog.
  window.handle(ui::AssistedCloseEvent{});
  EXPECT_EQ(window.findChild<ui::AssistedDialog*>(), nullptr);
}

TEST_F(AssistedWindow, ARefusedFileThenAPickedFixturePdfIsArchivedForTheSelectedJob) {
  std::string job = seed("01/02/1980", "2026-05");
  auto& window = signed_in_window();
  select_first_row();
  // QPointer turns to null when the task deletes the dialog, which the test checks at the end
  // instead of holding a dangling pointer.
  QPointer<ui::AssistedDialog> dialog = open_dialog();
  ASSERT_FALSE(dialog.isNull()) << window.status_text();
  EXPECT_TRUE(window.model.busy);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Coleta assistida - VORELIA");
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
  EXPECT_TRUE(dialog->isWindow());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->message(), ui::ASSISTED_WAITING);
  const std::vector<std::pair<QString, std::string>> shown = {{"UC", "10000001"},
                                                              {"Titular", "Ana Souza"},
                                                              {"CPF / CNPJ", "12345678901"},
                                                              {"Data de nascimento", "01/02/1980"},
                                                              {"Referencia", "2026-05"}};
  for (const auto& [label, text] : shown) {
    ASSERT_NE(dialog->value(label), nullptr) << label.toStdString();
    EXPECT_EQ(dialog->value(label)->text().toStdString(), text) << label.toStdString();
    EXPECT_TRUE(dialog->value(label)->isReadOnly());
    // Titular and Referencia have no "Copiar"; the others copy what they show.
    QPushButton* copy = dialog->copy_button(label);
    // Titular and Referencia have no copy button; each other field's button must put exactly its
    // shown text on the clipboard.
    EXPECT_EQ(copy != nullptr, label != "Titular" && label != "Referencia") << label.toStdString();
    if (!copy) continue;
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);
  }

  // A file that is not a PDF comes back refused; only the selection returns.
  write_text_file(home_ / "nota.pdf", "not a bill");
  // Replacing pick_file skips the real file dialog; the title it is called with is checked as
  // well.
  dialog->pick_file = [&](const QString& title) -> std::optional<QString> {
    EXPECT_EQ(title.toStdString(), "Selecionar fatura baixada");
    return QString::fromStdString(utf8_from_path(home_ / "nota.pdf"));
  };
  dialog->select_button()->click();
  // While the file is checked only the select button is disabled; opening Chrome and cancelling
  // stay available.
  EXPECT_EQ(dialog->message(), ui::ASSISTED_CHECKING);
  EXPECT_FALSE(dialog->select_button()->isEnabled());
  EXPECT_TRUE(dialog->open_chrome_button()->isEnabled());
  EXPECT_TRUE(dialog->cancel_button()->isEnabled());
  // The check runs in the task, so the message changes only once the window handles its answer.
  handle_until([&] { return dialog->message() != ui::ASSISTED_CHECKING; });
  EXPECT_EQ(dialog->message(), ASSISTED_FILE_REFUSED);
  // After a refusal the select button is enabled again, so the user can pick another file in the
  // same dialog.
  EXPECT_TRUE(dialog->select_button()->isEnabled());

  write_text_file(home_ / "fatura.pdf", fixture_pdf());
  dialog->pick_file = [&](const QString&) -> std::optional<QString> {
    return QString::fromStdString(utf8_from_path(home_ / "fatura.pdf"));
  };
  dialog->select_button()->click();
  // A longer limit covers checking, uploading and archiving the fixture PDF and refreshing the
  // queue.
  run_until_idle(120s);
  // The task closes the dialog with a deferred delete; flushing those events is what lets the
  // QPointer become null before the check.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull()) << "the task closes the dialog";
  EXPECT_EQ(window.status_text(), "PDF manual arquivado na matriz.");
  EXPECT_EQ(job_state(job), "done");
  ASSERT_EQ(sim_->uploads().size(), 1u);
  // The upload's hash equals the fixture's, so the archived bytes are the picked file unchanged.
  EXPECT_EQ(sim_->uploads()[0]["sha256"], sha256_hex(fixture_pdf()));
  // The only seeded job is done, so a refreshed queue is empty.
  EXPECT_TRUE(window.row_ids().empty()) << "the queue was refreshed";
  EXPECT_TRUE(fs::exists(home_ / "fatura.pdf")) << "the original stays where it was";
}

TEST_F(AssistedWindow, WithoutBirthDateOrMonthAndGivenBackByTheCloseRequest) {
  // Empty birth date and competence make the dialog show "Nao informada", with no copy button, and
  // "Mais recente".
  std::string job = seed("", "");
  auto& window = signed_in_window();
  select_first_row();
  QPointer<ui::AssistedDialog> dialog = open_dialog();
  ASSERT_FALSE(dialog.isNull()) << window.status_text();
  EXPECT_EQ(dialog->value("Data de nascimento")->text().toStdString(), "Nao informada");
  EXPECT_EQ(dialog->copy_button("Data de nascimento"), nullptr);
  EXPECT_EQ(dialog->value("Referencia")->text().toStdString(), "Mais recente");

  // Chrome on the portal, or the box when it cannot start.
  set_environment("ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(home_ / "chrome-args"));
  set_environment("ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS);
  // Message boxes are collected in boxes_ instead of being shown, which the offscreen test could
  // not answer.
  dialog->error = [this](const QString& title, const QString& text) {
    boxes_.push_back("error:" + title.toStdString() + ":" + text.toStdString());
  };
  dialog->open_chrome_button()->click();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(home_ / "chrome-args") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);  // the stand-in writes its file in one rename
  // Exactly one argument is expected: the portal origin with a trailing slash.
  EXPECT_EQ(read_file(home_ / "chrome-args"), "1\n" + portal_origin() + "/\n");
  unset_environment("ARVENDO_RECORD_ARGUMENTS_TO");
  // A Chrome path that does not exist makes the start fail, which the dialog reports in the Chrome
  // box.
  set_environment("ARVENDO_CHROME", utf8_from_path(home_ / "no-chrome-here"));
  dialog->open_chrome_button()->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"error:Chrome:Nao foi possivel abrir o Chrome."});

  // A cancelled picker changes nothing.
  dialog->pick_file = [](const QString&) -> std::optional<QString> { return std::nullopt; };
  dialog->select_button()->click();
  EXPECT_EQ(dialog->message(), ui::ASSISTED_WAITING);
  EXPECT_TRUE(dialog->select_button()->isEnabled());

  // The window manager's close request gives the job back and waits for the task.
  static_cast<QWidget*>(dialog.data())->close();
  EXPECT_FALSE(dialog.isNull());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->message(), ui::ASSISTED_CANCELLING);
  // Every button is disabled while cancelling, so nothing can start again before the task has
  // given the job back.
  for (QPushButton* button : {dialog->open_chrome_button(), dialog->select_button(), dialog->cancel_button()})
    EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  run_until_idle(120s);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(window.status_text(), ASSISTED_CANCELLED);
  EXPECT_TRUE(sim_->uploads().empty());
  // The job given back is listed again after the refresh, and nothing was uploaded.
  EXPECT_EQ(window.row_ids(), std::vector<std::string>{job}) << "the job is back in the queue";
}
