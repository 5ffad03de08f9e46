#pragma once
// "Importar PDF manualmente (selecionada)": the task leases the selected job
// and waits, inside the assisted request, for the user to fetch the bill in
// their own Chrome and choose the downloaded file. This dialog is the user's
// side of that wait: the job's data with buttons that copy them, Chrome on the
// portal, the file choice, and the way to give the job back. It only hands
// commands to the waiting task; the task alone decides when the wait ends and
// closes the dialog through an "assisted_close" event. Layout and texts live
// in assisted_dialog.ui; this class holds the behaviour.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/queue.h"
#include "protocol/wire.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class AssistedDialog;
}

namespace arvendo::ui {

inline constexpr const char* ASSISTED_WAITING = "Aguardando PDF do usuario.";
inline constexpr const char* ASSISTED_CHECKING = "Conferindo PDF selecionado...";
inline constexpr const char* ASSISTED_CANCELLING = "Encerrando e devolvendo a tarefa a fila...";
inline constexpr const char* ASSISTED_NOT_OPENED = "Nao foi possivel abrir a selecao assistida.";
inline constexpr const char* ASSISTED_PICKER_TITLE = "Selecionar fatura baixada";
inline constexpr const char* ASSISTED_BIRTH_DATE_MISSING = "Nao informada";
inline constexpr const char* ASSISTED_LATEST = "Mais recente";
inline constexpr int ASSISTED_WRAP = 520;

class AssistedDialog : public QWidget {
  Q_OBJECT

 public:
  // Builds the dialog for `lease` on top of `root`, sending to `commands`
  // (not shown yet).
  AssistedDialog(QWidget* root, const Lease& lease, std::shared_ptr<CommandQueue> commands);
  ~AssistedDialog() override;

  void copy(const QString& value);
  void open_chrome();
  void select_pdf();
  void show_error(const std::string& message);
  // "Cancelar" and the close request: gives the job back; the dialog stays
  // until the task closes it.
  void cancel();
  // The task's "assisted_close": destroys the dialog.
  void close();

  // The file picker and the error box, replaceable so tests see what a user would.
  std::function<std::optional<QString>(const QString& title)> pick_file;
  std::function<void(const QString& title, const QString& text)> error;

  std::string message() const;
  QLineEdit* value(const QString& label) const;
  // The row's "Copiar" button, or none.
  QPushButton* copy_button(const QString& label) const;
  QPushButton* open_chrome_button() const;
  QPushButton* select_button() const;
  QPushButton* cancel_button() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void set_message(const std::string& text);

  std::unique_ptr<Ui::AssistedDialog> ui_;
  std::shared_ptr<CommandQueue> commands_;
  bool cancelled_ = false;
  bool closing_ = false;
};

}  // namespace arvendo::ui
