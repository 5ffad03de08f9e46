#pragma once
// The box that follows "Atualizar aplicativo" while its task runs: the
// installer's progress texts and a button that cancels the download. The
// installation, not the box, decides when it ends; the window closes the box
// when the task is done.
#include <QWidget>

#include <memory>
#include <string>

#include "common/event.h"

namespace Ui {
class UpdateBox;
}

class QPushButton;

namespace arvendo::ui {

inline constexpr const char* UPDATE_CANCELLING = "Cancelando a atualizacao...";

class UpdateBox : public QWidget {
  Q_OBJECT

 public:
  // `cancel_event` is the installer's cancel event.
  UpdateBox(QWidget* parent, std::shared_ptr<Event> cancel_event);
  ~UpdateBox() override;

  void show_progress(const std::string& text);
  // The button and the window's close request: the download ends at its next check.
  void cancel();

  std::string message() const;
  QPushButton* cancel_button() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<Ui::UpdateBox> ui_;
  std::shared_ptr<Event> cancel_;
  bool finished_ = false;
  friend class MainWindow;
  // Closes for good (the task is done).
  void finish();
};

}  // namespace arvendo::ui
