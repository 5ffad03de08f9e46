// The folder import dialog on its own (offscreen): layout and texts, the month
// choice that plans again, and the sending states it goes through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTreeWidget>

#include <memory>

#include "folder_import/folder_import.h"
#include "platform/system_info.h"
#include "ui/folder_dialog.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::ui;

namespace {

// An item as the scan would leave it, under /pasta. Its fourth field is 64 copies of the name's
// first character, so items whose first letters differ also differ in that field.
ImportItem scanned(const std::string& name, const std::string& uc, const std::string& reference,
                   std::string_view state = STATE_CANDIDATE, const std::string& detail = "") {
  return ImportItem{fs::path("/pasta") / name, uc, reference, std::string(64, name[0]), "", std::string(state), detail};
}

// A pending job row in the shape the dialog plans against: id, UC, mode and month.
Json row(const std::string& job_id, const std::string& uc, const std::string& competence) {
  return Json{{"job_id", job_id}, {"uc", uc}, {"mode", "segunda-via"}, {"competence", competence}};
}

// A dialog over three files: one with its month, one without (its UC has two
// months pending) and one the scan ignored.
class FolderDialog : public ::testing::Test {
 protected:
  // The parent is a plain widget owned by the fixture, and the layout test checks that the dialog
  // is parented to it.
  void SetUp() override {
    parent_ = std::make_unique<QWidget>();
    items_ = {scanned("10000001 2026-05.pdf", "10000001", "2026-05"), scanned("20000002.pdf", "20000002", ""),
              scanned("conta.pdf", "", "", STATE_IGNORED, DETAIL_NAME_WITHOUT_UC)};
    // UC 20000002 has two pending months, which is why its undated file stays unresolved until a
    // month is chosen.
    pending_ = Json::array({row("job-1", "10000001", "2026-05"), row("job-2", "20000002", "2026-06"),
                            row("job-3", "20000002", "2026-05")});
  }
  void TearDown() override {
    // The dialog is deleted before its parent. Through the QPointer this deletes nothing if
    // closing has already destroyed the dialog, which several tests do.
    delete dialog_.data();
    parent_.reset();
  }

  // A null `pending` means the fixture's three rows, while an explicit empty array is used as
  // given. Uploads are recorded instead of sent and stops are counted. Showing the dialog and
  // processing events lets the layout settle before any check.
  FolderImportDialog& make(Json pending = nullptr) {
    dialog_ = new FolderImportDialog(
        parent_.get(), "/pasta", items_, pending.is_null() ? pending_ : pending,
        [this](FolderImportDialog&, const ImportItems& plan) { uploads_.push_back(plan); }, [this] { ++stops_; });
    dialog_->show();
    QApplication::processEvents();
    return *dialog_;
  }

  // Each row is read as its UserRole index followed by its four column texts, so a test sees both
  // the order of the items and what is shown.
  std::vector<std::vector<std::string>> rows() const {
    std::vector<std::vector<std::string>> out;
    QTreeWidget* table = dialog_->table();
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
      std::vector<std::string> cells{table->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString()};
      for (int c = 0; c < 4; ++c) cells.push_back(table->topLevelItem(i)->text(c).toStdString());
      out.push_back(cells);
    }
    return out;
  }

  // The plan as an upload leaves it, `states` for the ready items in order.
  ImportItems sent(std::vector<std::pair<std::string_view, std::string>> states) const {
    // The copy starts from the dialog's current plan. Ready items beyond the given states keep
    // their state, as if not yet reached, and any surplus states are ignored.
    ImportItems plan = dialog_->plan();
    size_t next = 0;
    for (auto& item : plan)
      if (item.state == STATE_READY && next < states.size()) {
        item.state = states[next].first;
        item.detail = states[next++].second;
      }
    return plan;
  }

  std::unique_ptr<QWidget> parent_;
  QPointer<FolderImportDialog> dialog_;
  ImportItems items_;
  Json pending_;
  std::vector<ImportItems> uploads_;
  int stops_ = 0;
};

TEST_F(FolderDialog, LayoutAndTexts) {
  auto& dialog = make();
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Importar pasta de PDFs - VORELIA");
  // The designed size, where the screen holds it; a narrower screen (Wine's
  // display-less one is 1024 wide) cuts the width to itself.
  const QRect screen = dialog.screen()->availableGeometry();
  if (screen.width() >= 1060)
    EXPECT_EQ(dialog.size(), QSize(1060, 480));
  else
    EXPECT_TRUE(dialog.width() <= 1060 && dialog.height() == 480) << dialog.width() << "x" << dialog.height();
  EXPECT_EQ(dialog.minimumSize(), QSize(760, 360));
  EXPECT_TRUE(dialog.isWindow());
  EXPECT_EQ(dialog.parentWidget(), parent_.get()) << "kept above the main window";
  EXPECT_TRUE(dialog.isModal());
  // The folder as the system writes paths.
  EXPECT_EQ(dialog.path_label()->text().toStdString(), system_name() == "Windows" ? "\\pasta" : "/pasta");
  EXPECT_TRUE(dialog.path_label()->wordWrap());
  EXPECT_FALSE(dialog.reference_combo()->isEditable());
  EXPECT_EQ(dialog.reference_combo()->minimumContentsLength(), 12);
  auto* label = dialog.findChild<QLabel*>("reference_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), "Referencia para PDFs sem mes no nome:");

  QTreeWidget* table = dialog.table();
  const char* headings[] = {"Arquivo", "UC", "Referencia", "Resultado"};
  const int widths[] = {240, 140, 90, 500};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(table->headerItem()->text(c).toStdString(), headings[c]);
    EXPECT_EQ(table->columnWidth(c), widths[c]);
  }
  EXPECT_EQ(table->header()->minimumSectionSize(), 70);
  EXPECT_FALSE(table->rootIsDecorated());
  EXPECT_EQ(table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  EXPECT_EQ(dialog.start_button()->text().toStdString(), "Enviar PDFs prontos");
  EXPECT_EQ(dialog.stop_button()->text().toStdString(), "Parar");
  EXPECT_EQ(dialog.close_button()->text().toStdString(), "Fechar");
  // The send buttons at the left, "Fechar" at the right, under the table.
  auto at = [&](QWidget* w) { return w->mapTo(&dialog, QPoint(0, 0)); };
  EXPECT_LT(at(dialog.start_button()).x(), at(dialog.stop_button()).x());
  EXPECT_LT(at(dialog.stop_button()).x(), at(dialog.close_button()).x());
  // The close button's right edge must end within a small margin of the dialog's right edge.
  EXPECT_GT(at(dialog.close_button()).x() + dialog.close_button()->width(), dialog.width() - 14 - 2);
  EXPECT_GT(at(dialog.start_button()).y(), at(table).y() + table->height());
  EXPECT_LT(at(dialog.path_label()).y(), at(dialog.reference_combo()).y());
  EXPECT_LT(at(dialog.reference_combo()).y(), at(dialog.message_label()).y());
  EXPECT_LT(at(dialog.message_label()).y(), at(table).y());
}

TEST_F(FolderDialog, PlansOnceAndShowsEveryPdf) {
  auto& dialog = make();
  // Rows follow the scan order, 0 to 2. The ignored file keeps its row and shows its reason.
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                        {"0", "10000001 2026-05.pdf", "10000001", "2026-05", "Pronto para validacao na matriz."},
                        {"1", "20000002.pdf", "20000002", "", "Escolha a referencia para os arquivos sem mes no nome."},
                        {"2", "conta.pdf", "", "", "Nome deve iniciar com a UC (8 a 15 digitos)."}}));
  EXPECT_EQ(dialog.message(), "1 pronto(s) de 3 PDF(s). Originais preservados; UC e referencia validadas pela matriz.");
  EXPECT_TRUE(dialog.start_button()->isEnabled());
}

TEST_F(FolderDialog, NothingReadyLeavesSendingDisabled) {
  // With no pending jobs nothing can be ready. Clicking the disabled button does nothing, so no
  // upload is recorded.
  auto& dialog = make(Json::array());
  EXPECT_EQ(dialog.message(), "0 pronto(s) de 3 PDF(s). Originais preservados; UC e referencia validadas pela matriz.");
  EXPECT_FALSE(dialog.start_button()->isEnabled());
  dialog.start_button()->click();
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(FolderDialog, MonthChoicesNewestFirstAndEachChoicePlansAgain) {
  // Two extra rows are added, one with an empty month and one with a null month. Neither becomes a
  // choice, and the month shared by two UCs is listed only once.
  Json pending = Json::array({row("job-1", "10000001", "2026-05"), row("job-2", "20000002", "2026-06"),
                              row("job-3", "20000002", "2026-05"), row("job-4", "30000003", ""),
                              Json{{"job_id", "job-5"}, {"uc", "1"}, {"competence", nullptr}}});
  auto& dialog = make(pending);
  // The empty choice comes first and is selected at the start, so files without a month begin
  // unplanned.
  EXPECT_EQ(dialog.references(), (std::vector<std::string>{"", "2026-06", "2026-05"}));
  EXPECT_EQ(dialog.reference_combo()->currentText().toStdString(), "");

  dialog.choose_reference("2026-06");
  // Choosing the newer month resolves the undated file to the job for its UC that has that month,
  // which makes two items ready.
  EXPECT_EQ(dialog.plan()[1].state, STATE_READY);
  EXPECT_EQ(dialog.plan()[1].job_id, "job-2");
  EXPECT_EQ(rows()[1][3], "2026-06");
  EXPECT_EQ(rows()[1][4], DETAIL_READY);
  EXPECT_EQ(dialog.message(), "2 pronto(s) de 3 PDF(s). Originais preservados; UC e referencia validadas pela matriz.");

  // Back to no month: planned again from the scan, not from the last plan.
  dialog.choose_reference("");
  EXPECT_EQ(dialog.plan()[1].state, STATE_AMBIGUOUS);
  EXPECT_EQ(dialog.message(), "1 pronto(s) de 3 PDF(s). Originais preservados; UC e referencia validadas pela matriz.");
}

TEST_F(FolderDialog, SendConfirmsEachFileAndEndsOnce) {
  auto& dialog = make();
  dialog.choose_reference("2026-06");
  // The click passes the current plan to the upload callback exactly once and puts the dialog in
  // its sending state. A second start while busy is refused.
  dialog.start_button()->click();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0], dialog.plan());
  EXPECT_TRUE(dialog.busy());
  EXPECT_FALSE(dialog.start_button()->isEnabled());
  EXPECT_FALSE(dialog.reference_combo()->isEnabled());
  EXPECT_EQ(dialog.message(), SENDING_TEXT);
  dialog.start();
  EXPECT_EQ(uploads_.size(), 1u) << "one send at a time";

  // A progress report in which only the first item is archived updates that row and the confirmed
  // count, and the second row still shows it as ready.
  dialog.progress(sent({{STATE_ARCHIVED, DETAIL_ARCHIVED}}));
  EXPECT_EQ(dialog.message(), "1 PDF(s) com arquivamento confirmado.");
  EXPECT_EQ(rows()[0][4], DETAIL_ARCHIVED);
  EXPECT_EQ(rows()[1][4], DETAIL_READY);

  // After done, both the send button and the month choice stay disabled.
  dialog.done(sent({{STATE_ARCHIVED, DETAIL_ARCHIVED}, {STATE_ARCHIVED, DETAIL_ARCHIVED}}), "");
  EXPECT_FALSE(dialog.busy());
  EXPECT_EQ(dialog.message(), "2 PDF(s) com arquivamento confirmado.");
  EXPECT_EQ(rows()[1][4], DETAIL_ARCHIVED);
  EXPECT_FALSE(dialog.start_button()->isEnabled()) << "a dialog sends once";
  EXPECT_FALSE(dialog.reference_combo()->isEnabled());
}

TEST_F(FolderDialog, StoppedEarlyOrFailedSendSaysSo) {
  auto& dialog = make();
  dialog.choose_reference("2026-06");
  dialog.start_button()->click();
  const std::string message = dialog.message();
  // Parar calls the stop callback. The message at the end of that send then adds that the batch
  // was interrupted.
  dialog.stop_button()->click();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(dialog.message(), message) << "Parar changes no text";
  dialog.done(sent({{STATE_ARCHIVED, DETAIL_ARCHIVED}}), "");
  EXPECT_EQ(dialog.message(), "1 PDF(s) com arquivamento confirmado. Lote interrompido; restantes nao enviados.");

  // A second dialog from the same fixture replaces dialog_, so rows() now reads it. The first
  // dialog stays a child of the parent widget and is destroyed with it. A non-empty error text
  // given to done becomes the message, and the rows keep showing their ready state.
  auto& failed = make();
  failed.start_button()->click();
  failed.done(failed.plan(), SEND_INTERRUPTED_TEXT);
  EXPECT_EQ(failed.message(), SEND_INTERRUPTED_TEXT);
  EXPECT_EQ(rows()[0][4], DETAIL_READY);
}

TEST_F(FolderDialog, ClosingWhileSendingStopsAndStaysOpen) {
  auto& dialog = make();
  // During a send, the close button and the window's close request each call stop and leave the
  // dialog open.
  dialog.start_button()->click();
  dialog.close_button()->click();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(dialog.message(), CLOSING_WHILE_SENDING_TEXT);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.close()) << "the window's close request is refused the same way";
  EXPECT_EQ(stops_, 2);

  // Once done has ended the send, closing is accepted and the dialog is destroyed on the deferred
  // delete.
  dialog.done(sent({{STATE_ARCHIVED, DETAIL_ARCHIVED}}), "");
  dialog.close_button()->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog_.isNull()) << "closed and destroyed";
}

TEST_F(FolderDialog, RefusedSendGoesBackToThePreview) {
  auto& dialog = make();
  dialog.start_button()->click();
  // refused() undoes the sending state and enables the send button and the month choice again, so
  // the user can retry.
  dialog.refused();
  EXPECT_FALSE(dialog.busy());
  EXPECT_TRUE(dialog.start_button()->isEnabled());
  EXPECT_TRUE(dialog.reference_combo()->isEnabled());
  EXPECT_EQ(dialog.message(), SEND_REFUSED_TEXT);
  dialog.close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog_.isNull());
}

TEST_F(FolderDialog, LabelsWrapAtTheFrameWidth) {
  auto& dialog = make();
  // The labels' maximum width follows the dialog's width on each resize event, including one sent
  // directly with a size below the minimum.
  dialog.resize(900, 480);
  QApplication::processEvents();
  EXPECT_EQ(dialog.message_label()->maximumWidth(), 872);
  EXPECT_EQ(dialog.path_label()->maximumWidth(), 872);
  QResizeEvent tiny(QSize(110, 400), dialog.size());
  QApplication::sendEvent(&dialog, &tiny);
  EXPECT_EQ(dialog.message_label()->maximumWidth(), 100);
}

}  // namespace
