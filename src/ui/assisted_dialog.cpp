#include "ui/assisted_dialog.h"
#include "ui/qt_text.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

#include "collectors/staging.h"
#include "common/errors.h"
#include "ui/model/failures.h"
#include "ui_assisted_dialog.h"

namespace arvendo::ui {

AssistedDialog::AssistedDialog(QWidget* root, const Lease& lease, std::shared_ptr<CommandQueue> commands)
    : QWidget(root, Qt::Dialog), ui_(std::make_unique<Ui::AssistedDialog>()), commands_(std::move(commands)) {
  ui_->setupUi(this);
  setWindowTitle(qt("Coleta assistida - " + lease.tenant()));
  // Kept above the main window (a dialog child is transient for it) but not
  // modal: "Parar" and the window stay usable while the job waits for the file.
  setWindowModality(Qt::NonModal);
  setAttribute(Qt::WA_DeleteOnClose);
  for (QLabel* label : {ui_->uc_label, ui_->holder_label, ui_->document_label, ui_->birth_date_label,
                        ui_->competence_label})
    label->setContentsMargins(0, 0, 2, 0);  // 10 pixels to the value with the grid's spacing
  ui_->message->setContentsMargins(0, 4, 0, 4);  // 12 pixels with the grid's spacing

  const Holder& holder = lease.holder();
  ui_->uc->setText(qt(lease.uc()));
  ui_->holder->setText(qt(holder.name));
  ui_->document->setText(qt(holder.document));
  ui_->birth_date->setText(holder.birth_date.empty() ? QString(ASSISTED_BIRTH_DATE_MISSING) : qt(holder.birth_date));
  ui_->competence->setText(lease.competence().empty() ? QString(ASSISTED_LATEST) : qt(lease.competence()));
  for (QLineEdit* entry : {ui_->uc, ui_->holder, ui_->document, ui_->birth_date, ui_->competence})
    entry->setCursorPosition(0);
  set_message(ASSISTED_WAITING);
  // Nothing to copy without a birth date: the row has no button.
  if (holder.birth_date.empty()) {
    delete ui_->copy_birth_date;
    ui_->copy_birth_date = nullptr;
  }
  // Each "Copiar" copies exactly what its row shows.
  for (auto [button, entry] : {std::pair{ui_->copy_uc, ui_->uc}, {ui_->copy_document, ui_->document},
                               {ui_->copy_birth_date, ui_->birth_date}}) {
    if (button == nullptr) continue;
    connect(button, &QPushButton::clicked, this, [this, entry = entry] { copy(entry->text()); });
  }
  connect(ui_->open_chrome_button, &QPushButton::clicked, this, [this] { open_chrome(); });
  connect(ui_->select_button, &QPushButton::clicked, this, [this] { select_pdf(); });
  connect(ui_->cancel_button, &QPushButton::clicked, this, [this] { cancel(); });

  pick_file = [this](const QString& title) -> std::optional<QString> {
    QString file = QFileDialog::getOpenFileName(this, title, QString(), "Faturas PDF (*.pdf)");
    if (file.isEmpty()) return std::nullopt;
    return file;
  };
  error = [this](const QString& title, const QString& text) { QMessageBox::critical(this, title, text); };
}

AssistedDialog::~AssistedDialog() = default;

void AssistedDialog::copy(const QString& value) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(value);
}

void AssistedDialog::open_chrome() {
  try {
    open_user_chrome();  // the user's own Chrome: never waited for nor closed
  } catch (const std::exception& failure) {
    if (!is_value_failure(failure) && !is_file_system_failure(failure)) throw;
    error("Chrome", "Nao foi possivel abrir o Chrome.");
  }
}

void AssistedDialog::select_pdf() {
  std::optional<QString> file = pick_file(ASSISTED_PICKER_TITLE);
  if (!file || file->isEmpty()) return;
  set_message(ASSISTED_CHECKING);
  ui_->select_button->setEnabled(false);  // one file at a time: the task answers first
  commands_->put(UiEvent{std::string(COMMAND_PDF), utf8(*file)});
}

void AssistedDialog::show_error(const std::string& message) {
  set_message(message);
  ui_->select_button->setEnabled(true);
}

void AssistedDialog::cancel() {
  set_message(ASSISTED_CANCELLING);
  for (QPushButton* button : {ui_->open_chrome_button, ui_->select_button, ui_->cancel_button})
    button->setEnabled(false);
  if (cancelled_) return;  // the task has it already
  cancelled_ = true;
  commands_->put(UiEvent{std::string(COMMAND_CANCEL), {}});
}

void AssistedDialog::close() {
  closing_ = true;
  QWidget::close();
}

void AssistedDialog::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // The window's close button gives the job back like "Cancelar".
  event->ignore();
  cancel();
}

void AssistedDialog::set_message(const std::string& text) {
  // One line while the text is shorter than the wrap width, so the grid does
  // not squeeze a short message into several lines.
  const QString shown = qt(text);
  ui_->message->setText(shown);
  ui_->message->setMinimumWidth(std::min(ui_->message->fontMetrics().horizontalAdvance(shown) + 1, ASSISTED_WRAP));
}
std::string AssistedDialog::message() const { return utf8(ui_->message->text()); }

QLineEdit* AssistedDialog::value(const QString& label) const {
  for (auto [row, entry] : {std::pair{ui_->uc_label, ui_->uc}, {ui_->holder_label, ui_->holder},
                            {ui_->document_label, ui_->document}, {ui_->birth_date_label, ui_->birth_date},
                            {ui_->competence_label, ui_->competence}})
    if (row->text() == label) return entry;
  return nullptr;
}

QPushButton* AssistedDialog::copy_button(const QString& label) const {
  for (auto [row, button] : {std::pair{ui_->uc_label, ui_->copy_uc}, {ui_->document_label, ui_->copy_document},
                             {ui_->birth_date_label, ui_->copy_birth_date}})
    if (row->text() == label) return button;
  return nullptr;
}

QPushButton* AssistedDialog::open_chrome_button() const { return ui_->open_chrome_button; }
QPushButton* AssistedDialog::select_button() const { return ui_->select_button; }
QPushButton* AssistedDialog::cancel_button() const { return ui_->cancel_button; }

}  // namespace arvendo::ui
