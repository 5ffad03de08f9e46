// "Importar pasta de PDFs" in the main window against the real matrix
// simulator: the refusals before the picker, the scan on the worker, the
// dialog it opens, and sends that end, stop or are closed half-way.
#include <QPushButton>
#include <QTreeWidget>

#include <condition_variable>
#include <mutex>

#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "support/links.h"
#include "ui/folder_dialog.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// A minimal PDF body; the tag makes each file's bytes different.
std::string pdf(const std::string& tag) { return "%PDF-1.4\n% " + tag + "\n%%EOF\n"; }

// Holds the worker at the first completion of a job until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the held worker the first time it reaches the awaited point.
  bool reached = false;
  // Set by release(); the held worker waits until it is true.
  bool released = false;

  // Waits up to `limit` for `reached` and returns false on timeout.
  bool wait_reached(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return reached; });
  }
  // The flag is set under the lock and the notify comes after it, so a waiter either sees the flag
  // or is woken.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

class FolderImportWindow : public WindowFixture {
 protected:
  // Each test starts with the simulator running and an empty folder under the test home.
  void SetUp() override {
    WindowFixture::SetUp();
    start_sim();
    use_quiet_chrome();
    folder_ = home_ / "pasta";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The gate is released before the window is torn down, so a worker still held in it can
    // finish.
    if (gate_) gate_->release();
    WindowFixture::TearDown();
  }

  std::string seed(const std::string& uc, const std::string& competence) {
    return sim_->seed_job(Json{{"tenant", "VORELIA"},
                               {"uc", uc},
                               {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                               {"mode", "segunda-via"},
                               {"competence", competence}});
  }
  void put(const std::string& name, const std::string& bytes) { write_text_file(folder_ / name, bytes); }

  // Presses "Importar pasta de PDFs" with `folder_` picked and runs the scan.
  ui::FolderImportDialog* open_dialog() {
    // Set before the click so that the picker answers with this folder.
    picked_ = QString::fromStdString(utf8_from_path(folder_));
    window_->button("Importar pasta de PDFs")->click();
    run_until_idle();
    // Null when the click was refused or the scan failed.
    return window_->findChild<ui::FolderImportDialog*>();
  }

  // Holds the worker at the first "Confirmando arquivamento ..." status.
  void hold_first_completion() {
    // The runtime's status callback is wrapped and the original kept. The wrapper runs on the
    // worker. The first time it sees the completion text it signals the test and blocks until
    // release.
    gate_ = std::make_shared<Gate>();
    auto gate = gate_;
    auto original = window_->runtime->status;
    window_->runtime->status = [gate, original](const std::string& text) {
      if (original) original(text);
      if (text != "Confirmando arquivamento ou resultado na matriz.") return;
      std::unique_lock lock(gate->mutex);
      // Later completions pass straight through, so only the first job is held.
      if (gate->reached) return;
      gate->reached = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->released; });
    };
  }

  // Column 3 is the result column, so this lists the result shown for each row.
  std::vector<std::string> details(ui::FolderImportDialog& dialog) const {
    std::vector<std::string> out;
    for (int i = 0; i < dialog.table()->topLevelItemCount(); ++i)
      out.push_back(dialog.table()->topLevelItem(i)->text(3).toStdString());
    return out;
  }

  std::shared_ptr<Gate> gate_;
  fs::path folder_;
};

}  // namespace

TEST_F(FolderImportWindow, RefusalsBeforeThePicker) {
  auto& window = make_window();
  // Before any release is set, and with release(true), the update must be confirmed first. With
  // release(false) the refusal becomes the sign-in one. The picker never opens.
  window.button("Importar pasta de PDFs")->click();
  window.set_update(release(true));
  window.button("Importar pasta de PDFs")->click();
  window.set_update(release(false));
  window.button("Importar pasta de PDFs")->click();  // signed out
  EXPECT_EQ(boxes_, (std::vector<std::string>{"error:Atualizacao:Confirme a atualizacao antes de importar.",
                                              "error:Atualizacao:Confirme a atualizacao antes de importar.",
                                              "info:Importar pasta:Entre na matriz antes de importar."}));
  EXPECT_TRUE(picker_titles_.empty());

  window.button("Entrar")->click();
  sim_->approve_login(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
  run_until_idle();
  boxes_.clear();
  window.button("Importar pasta de PDFs")->click();  // the picker is cancelled
  // The picker opened once with this title, and cancelling it shows no box and leaves the window
  // not busy.
  EXPECT_EQ(picker_titles_, std::vector<std::string>{"Pasta com PDFs nomeados pela UC"});
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(window.model.busy);
}

TEST_F(FolderImportWindow, ScanFailureShowsOnTheStatusLineWithoutADialog) {
  // The picked folder is a link to the real one. Where no link can be made, the test is skipped.
  if (auto why = link_skip(make_link(folder_, home_ / "atalho"))) GTEST_SKIP() << *why;
  auto& window = signed_in_window();
  folder_ = home_ / "atalho";
  // A picked link makes the scan fail: no dialog opens and only the status line reports it.
  EXPECT_EQ(open_dialog(), nullptr);
  EXPECT_EQ(window.status_text(), "Selecione uma pasta de arquivos, nao um atalho.");
}

TEST_F(FolderImportWindow, PreviewChooseMonthSendAndConfirm) {
  std::string first = seed("10000001", "2026-05");
  seed("20000002", "2026-05");
  std::string june = seed("20000002", "2026-06");
  // This name gives its month in letters, yet the file is still planned as ready for the first
  // job.
  put("10000001 MAI 2026.pdf", pdf("first"));
  put("20000002.pdf", pdf("second"));
  // The name does not start with a UC, so the file is ignored and shows its reason.
  put("conta de luz.pdf", pdf("other"));
  auto& window = signed_in_window();

  ui::FolderImportDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr) << window.status_text();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->references(), (std::vector<std::string>{"", "2026-06", "2026-05"}));
  EXPECT_EQ(details(*dialog), (std::vector<std::string>{DETAIL_READY, DETAIL_CHOOSE_REFERENCE, DETAIL_NAME_WITHOUT_UC}));
  dialog->choose_reference("2026-06");
  EXPECT_EQ(dialog->message(), "2 pronto(s) de 3 PDF(s). Originais preservados; UC e referencia validadas pela matriz.");

  dialog->start_button()->click();
  // The window is busy as soon as the send starts, and the send then runs on the worker until
  // idle.
  EXPECT_TRUE(window.model.busy);
  EXPECT_EQ(dialog->message(), ui::SENDING_TEXT);
  run_until_idle(120s);
  EXPECT_EQ(dialog->message(), "2 PDF(s) com arquivamento confirmado.");
  EXPECT_EQ(details(*dialog), (std::vector<std::string>{DETAIL_ARCHIVED, DETAIL_ARCHIVED, DETAIL_NAME_WITHOUT_UC}));
  EXPECT_FALSE(dialog->start_button()->isEnabled());
  // Both sent jobs are done in the simulator. The one row left in the queue is the unsent month of
  // the second UC.
  for (const auto& job : sim_->jobs())
    if (job["job_id"] == first || job["job_id"] == june) {
      EXPECT_EQ(job["state"], "done") << job["job_id"];
    }
  EXPECT_EQ(window.row_ids().size(), 1u) << "the queue was refreshed after the send";

  dialog->close_button()->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window_->findChild<ui::FolderImportDialog*>(), nullptr);
}

TEST_F(FolderImportWindow, StopDuringTheFirstOfThreeSendsOne) {
  for (const char* month : {"2026-04", "2026-05", "2026-06"}) {
    seed("10000001", month);
    put(std::string("10000001 ") + month + ".pdf", pdf(month));
  }
  signed_in_window();
  ui::FolderImportDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  // The first of three jobs is held at its completion, stop is pressed while it is held, and then
  // it is released.
  hold_first_completion();
  dialog->start_button()->click();
  ASSERT_TRUE(gate_->wait_reached(120s)) << "the first job never reached its completion";
  dialog->stop_button()->click();
  gate_->release();
  run_until_idle(120s);
  EXPECT_EQ(dialog->message(), "1 PDF(s) com arquivamento confirmado. Lote interrompido; restantes nao enviados.");
  EXPECT_EQ(details(*dialog), (std::vector<std::string>{DETAIL_ARCHIVED, DETAIL_READY, DETAIL_READY}));
  // Only one lease was taken, because the stop came before the next job was leased.
  EXPECT_EQ(sim_->leases().size(), 1u);
}

TEST_F(FolderImportWindow, CloseDuringTheSendWaitsForItsEnd) {
  for (const char* month : {"2026-04", "2026-05"}) {
    seed("10000001", month);
    put(std::string("10000001 ") + month + ".pdf", pdf(month));
  }
  signed_in_window();
  // A QPointer is used because the dialog deletes itself on close and the test checks for that.
  QPointer<ui::FolderImportDialog> dialog = open_dialog();
  ASSERT_FALSE(dialog.isNull());
  hold_first_completion();
  dialog->start_button()->click();
  ASSERT_TRUE(gate_->wait_reached(120s));
  dialog->close_button()->click();
  EXPECT_EQ(dialog->message(), ui::CLOSING_WHILE_SENDING_TEXT);
  gate_->release();
  run_until_idle(120s);
  ASSERT_FALSE(dialog.isNull()) << "the dialog stays until the send has ended";
  EXPECT_EQ(dialog->message(), "1 PDF(s) com arquivamento confirmado. Lote interrompido; restantes nao enviados.");
  dialog->close_button()->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull());
}

TEST_F(FolderImportWindow, SendRefusedWhileTheWindowIsBusyLeavesThePreviewUsable) {
  seed("10000001", "2026-05");
  put("10000001 2026-05.pdf", pdf("busy"));
  auto& window = signed_in_window();
  ui::FolderImportDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);

  // A job submitted to the window that blocks on its own gate keeps the window busy. It is stored
  // in gate_ so that teardown releases it if the test stops early.
  auto release = std::make_shared<Gate>();
  gate_ = release;
  ASSERT_TRUE(window.submit([release] {
    std::unique_lock lock(release->mutex);
    release->changed.wait(lock, [&] { return release->released; });
  }));
  // While the window is busy the send is refused: the dialog returns to its preview and the status
  // line shows the busy text.
  dialog->start_button()->click();
  EXPECT_FALSE(dialog->busy());
  EXPECT_EQ(dialog->message(), ui::SEND_REFUSED_TEXT);
  EXPECT_TRUE(dialog->start_button()->isEnabled());
  EXPECT_EQ(window.status_text(), ui::BUSY_TEXT);
  release->release();
  run_until_idle();

  // Once the blocking job has ended, the same dialog sends normally.
  dialog->start_button()->click();
  run_until_idle(120s);
  EXPECT_EQ(dialog->message(), "1 PDF(s) com arquivamento confirmado.");
}
