#pragma once
// "Importar pasta de PDFs": the window asks for a folder and scans it on the
// worker; the dialog shows one row per PDF with what will happen to it, plans
// again whenever the month for names without one changes, and sends the
// ready files, following each confirmation. Layout and texts live in
// folder_dialog.ui; this class holds the behaviour.
//
// Threads: the dialog lives on the UI thread. The upload runs on the window's
// worker on a copy of the plan and hands a fresh copy over with each event,
// so the dialog never reads an item the worker is writing.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "folder_import/folder_import.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace Ui {
class FolderImportDialog;
}

namespace arvendo::ui {

inline constexpr const char* FOLDER_PICKER_TITLE = "Pasta com PDFs nomeados pela UC";
inline constexpr const char* SENDING_TEXT = "Enviando sequencialmente. Aguardando confirmacao da matriz.";
inline constexpr const char* CLOSING_WHILE_SENDING_TEXT = "Encerrando o envio em andamento; originais preservados.";
inline constexpr const char* SEND_INTERRUPTED_TEXT =
    "Envio interrompido. Confira a conexao; PDFs preservados para retomada.";
inline constexpr const char* SEND_STOPPED_EARLY = " Lote interrompido; restantes nao enviados.";
// The window refused the send (another task is running): nothing was sent and
// the dialog goes back to its preview.
inline constexpr const char* SEND_REFUSED_TEXT = "Outra tarefa esta em andamento. Aguarde a conclusao e envie novamente.";
inline constexpr int FOLDER_WRAP = 980;

class FolderImportDialog : public QWidget {
  Q_OBJECT

 public:
  // upload(dialog, plan): starts the send of the plan; stop(): asks it to end
  // before its next item.
  using Upload = std::function<void(FolderImportDialog&, const ImportItems&)>;
  using Stop = std::function<void()>;

  FolderImportDialog(QWidget* parent, std::filesystem::path folder, ImportItems items, Json pending, Upload upload,
                     Stop stop);
  ~FolderImportDialog() override;

  void replan();
  void render();
  void start();
  // The plan as the upload left it after an item, and when it ended (error:
  // empty on success).
  void progress(const ImportItems& plan);
  void done(const ImportItems& plan, const std::string& error);
  // The send was refused before it began.
  void refused();

  bool busy() const { return busy_; }
  const ImportItems& plan() const { return plan_; }
  std::string message() const;
  // The combo box's choices, the empty one first.
  std::vector<std::string> references() const;
  void choose_reference(const std::string& reference);

  QComboBox* reference_combo() const;
  QLabel* message_label() const;
  QLabel* path_label() const;
  QTreeWidget* table() const;
  QPushButton* start_button() const;
  QPushButton* stop_button() const;
  QPushButton* close_button() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void show_message(const std::string& text);
  size_t count(std::string_view state) const;

  std::unique_ptr<Ui::FolderImportDialog> ui_;
  std::filesystem::path folder_;
  ImportItems items_;  // the scan, never changed
  Json pending_;
  ImportItems plan_;
  Upload upload_;
  Stop stop_;
  bool busy_ = false;
};

}  // namespace arvendo::ui
