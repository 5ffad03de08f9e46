/*
 * Builds the folder-import dialog. From the scan's items and the matrix's pending rows, it offers
 * the pending competences as fallback months, replans with plan_import whenever the month changes,
 * and draws one table row per planned item. start hands plan_ to the upload callback and locks the
 * dialog; the upload then reports back through progress, done or refused, each of which replaces
 * or reuses plan_ and redraws. busy_ is set in start and cleared in done and refused. While it is
 * set, a close only asks the send to stop.
 */
#include "ui/folder_dialog.h"
#include "ui/qt_text.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "common/text.h"
#include "ui_folder_dialog.h"

namespace fs = std::filesystem;

namespace arvendo::ui {
namespace {


// Distinct non-empty competences, newest month first.
std::vector<std::string> competences(const Json& pending) {
  // The set drops duplicates and orders the strings. Rows that are not objects or lack a non-empty
  // string competence are skipped, and a pending value that is not an array gives no choices.
  std::set<std::string> found;
  if (pending.is_array())
    for (const Json& row : pending)
      if (row.is_object() && row.contains("competence") && row["competence"].is_string() &&
          !row["competence"].get<std::string>().empty())
        found.insert(row["competence"].get<std::string>());
  // Reverse iteration gives descending order, so a later YYYY-MM text comes before an earlier one.
  return {found.rbegin(), found.rend()};
}

}  // namespace

FolderImportDialog::FolderImportDialog(QWidget* parent, fs::path folder, ImportItems items, Json pending,
                                       Upload upload, Stop stop)
    : QWidget(parent, Qt::Dialog),
      ui_(std::make_unique<Ui::FolderImportDialog>()),
      folder_(std::move(folder)),
      items_(std::move(items)),
      pending_(std::move(pending)),
      upload_(std::move(upload)),
      stop_(std::move(stop)) {
  ui_->setupUi(this);
  // The same title for every tenant: the import is a VORELIA pilot.
  setWindowModality(Qt::WindowModal);
  // An accepted close destroys the dialog.
  setAttribute(Qt::WA_DeleteOnClose);
  ui_->path_label->setText(QDir::toNativeSeparators(qt(utf8_from_path(folder_))));
  // Pixel widths for file name, UC, reference and detail, in the order render fills the columns.
  const int widths[] = {240, 140, 90, 500};
  for (int column = 0; column < 4; ++column) ui_->table->setColumnWidth(column, widths[column]);

  // The empty first entry stands for no fallback month. It is added and selected before the signal
  // is connected, so building plans only once, at the explicit replan below.
  ui_->reference->addItem(QString());
  for (const std::string& competence : competences(pending_)) ui_->reference->addItem(qt(competence));
  ui_->reference->setCurrentIndex(0);
  connect(ui_->reference, &QComboBox::currentIndexChanged, this, [this] { replan(); });
  connect(ui_->start_button, &QPushButton::clicked, this, [this] { start(); });
  connect(ui_->stop_button, &QPushButton::clicked, this, [this] {
    if (stop_) stop_();
  });
  connect(ui_->close_button, &QPushButton::clicked, this, [this] { close(); });
  replan();
}

FolderImportDialog::~FolderImportDialog() = default;

void FolderImportDialog::replan() {
  try {
    // Each replan starts from the unchanged scan, so a month change never builds on the previous
    // plan.
    plan_ = plan_import(items_, pending_, utf8(ui_->reference->currentText()));
  } catch (const ProtocolError& refusal) {
    // A month of the matrix that is not YYYY-MM: nothing can be sent for it.
    render();
    // The failed assignment leaves plan_ as it was, so the table above still shows the previous
    // plan under the refusal text.
    show_message(refusal.what());
    ui_->start_button->setEnabled(false);
    return;
  }
  render();
  // Example: 3 ready out of 5 shows "3 pronto(s) de 5 PDF(s)..." and enables sending; 0 ready
  // disables the start button.
  const size_t ready = count(STATE_READY);
  show_message(std::to_string(ready) + " pronto(s) de " + std::to_string(plan_.size()) +
               " PDF(s). Originais preservados; UC e referencia validadas pela matriz.");
  ui_->start_button->setEnabled(ready > 0);
}

void FolderImportDialog::render() {
  // Every call redraws the whole plan from scratch; column 0 keeps each row's index into plan_ as
  // text under Qt::UserRole.
  ui_->table->clear();
  QList<QTreeWidgetItem*> rows;
  for (size_t i = 0; i < plan_.size(); ++i) {
    const ImportItem& item = plan_[i];
    auto* row = new QTreeWidgetItem(QStringList{qt(utf8_from_path(item.path.filename())), qt(item.uc),
                                                qt(item.reference), qt(item.detail)});
    row->setData(0, Qt::UserRole, QString::number(i));
    rows.append(row);
  }
  ui_->table->addTopLevelItems(rows);
}

void FolderImportDialog::start() {
  // A second click while a send is running does nothing.
  if (busy_) return;
  busy_ = true;
  ui_->start_button->setEnabled(false);
  // The month is locked so that the plan being sent cannot be replanned underneath it.
  ui_->reference->setEnabled(false);
  show_message(SENDING_TEXT);
  if (upload_) upload_(*this, plan_);
}

void FolderImportDialog::progress(const ImportItems& plan) {
  // Each event replaces the whole plan with the one the upload handed over, and the message counts
  // the archived items.
  plan_ = plan;
  render();
  show_message(std::to_string(count(STATE_ARCHIVED)) + " PDF(s) com arquivamento confirmado.");
}

void FolderImportDialog::done(const ImportItems& plan, const std::string& error) {
  // busy_ is cleared first, so a close after done is accepted.
  busy_ = false;
  progress(plan);
  // An error text takes precedence. Otherwise, items still ready mean the send ended before
  // reaching them, so the stop notice is appended to the archived count.
  if (!error.empty())
    show_message(error);
  else if (count(STATE_READY) > 0)
    show_message(message() + SEND_STOPPED_EARLY);
  // A dialog sends once: "Enviar PDFs prontos" and the month stay disabled.
}

// Unlike done, this reopens the month and the start button, because nothing was sent.
void FolderImportDialog::refused() {
  busy_ = false;
  ui_->reference->setEnabled(true);
  ui_->start_button->setEnabled(count(STATE_READY) > 0);
  show_message(SEND_REFUSED_TEXT);
}

void FolderImportDialog::closeEvent(QCloseEvent* event) {
  // Closing during a send is refused, and the refusal also asks the send to stop; a close after
  // done or refused goes through.
  if (busy_) {
    // The send ends before its next item; the dialog stays until it has.
    event->ignore();
    if (stop_) stop_();
    show_message(CLOSING_WHILE_SENDING_TEXT);
    return;
  }
  event->accept();
}

void FolderImportDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Labels wrap 28 pixels inside the dialog and never below 100 pixels: an 800-pixel-wide dialog
  // wraps at 772.
  const int wrap = std::max(100, event->size().width() - 28);
  ui_->path_label->setMaximumWidth(wrap);
  ui_->message->setMaximumWidth(wrap);
}

void FolderImportDialog::show_message(const std::string& text) { ui_->message->setText(qt(text)); }
std::string FolderImportDialog::message() const { return utf8(ui_->message->text()); }

size_t FolderImportDialog::count(std::string_view state) const {
  // Counts the items whose state equals the given state exactly.
  return static_cast<size_t>(
      std::count_if(plan_.begin(), plan_.end(), [&](const ImportItem& item) { return item.state == state; }));
}

std::vector<std::string> FolderImportDialog::references() const {
  std::vector<std::string> out;
  for (int i = 0; i < ui_->reference->count(); ++i) out.push_back(utf8(ui_->reference->itemText(i)));
  return out;
}

void FolderImportDialog::choose_reference(const std::string& reference) {
  // A text not among the choices gives findText -1, which clears the current item; any index
  // change emits currentIndexChanged and so replans.
  ui_->reference->setCurrentIndex(ui_->reference->findText(qt(reference)));
}

QComboBox* FolderImportDialog::reference_combo() const { return ui_->reference; }
QLabel* FolderImportDialog::message_label() const { return ui_->message; }
QLabel* FolderImportDialog::path_label() const { return ui_->path_label; }
QTreeWidget* FolderImportDialog::table() const { return ui_->table; }
QPushButton* FolderImportDialog::start_button() const { return ui_->start_button; }
QPushButton* FolderImportDialog::stop_button() const { return ui_->stop_button; }
QPushButton* FolderImportDialog::close_button() const { return ui_->close_button; }

}  // namespace arvendo::ui
