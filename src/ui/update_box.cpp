/*
 * A non-modal dialog-style widget that deletes itself when closed. It runs a stepping bar, shows
 * the latest progress text, and shares an Event with the installer. cancel() sets the event,
 * disables the button and shows the cancelling text. Until finish() sets finished_, any close
 * request only cancels.
 */
#include "ui/update_box.h"

#include <QCloseEvent>
#include <QPushButton>

#include "ui/qt_text.h"
#include "ui_update_box.h"

namespace arvendo::ui {

UpdateBox::UpdateBox(QWidget* parent, std::shared_ptr<Event> cancel_event)
    : QWidget(parent, Qt::Dialog), ui_(std::make_unique<Ui::UpdateBox>()), cancel_(std::move(cancel_event)) {
  ui_->setupUi(this);
  setWindowModality(Qt::NonModal);
  setAttribute(Qt::WA_DeleteOnClose);
  ui_->progress->start(12);
  connect(ui_->cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
}

UpdateBox::~UpdateBox() = default;

void UpdateBox::show_progress(const std::string& text) {
  // Once cancel has been requested, later progress texts are dropped so the cancelling message
  // stays visible.
  if (!cancel_->is_set()) ui_->message->setText(qt(text));
}

void UpdateBox::cancel() {
  cancel_->set();
  ui_->cancel_button->setEnabled(false);
  ui_->message->setText(UPDATE_CANCELLING);
}

void UpdateBox::finish() {
  finished_ = true;
  close();
}

void UpdateBox::closeEvent(QCloseEvent* event) {
  if (finished_) {
    event->accept();
    return;
  }
  // Closing the box is asking to cancel; it stays until the task ends.
  cancel();
  event->ignore();
}

std::string UpdateBox::message() const { return utf8(ui_->message->text()); }
QPushButton* UpdateBox::cancel_button() const { return ui_->cancel_button; }

}  // namespace arvendo::ui
