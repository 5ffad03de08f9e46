#pragma once
// "Configurar Chrome": the window prepares the integration on the UI thread
// (host check, installed extension, host registration), then this dialog
// guides the user through loading the unpacked extension and confirms the
// result through Chrome itself: "Verificar conexao" opens the extension's
// setup page with the dialog's nonce, the page asks the native host for a
// setup check, the host writes setup-receipt.json, and the dialog, polling
// every 500 ms, confirms when the receipt carries its nonce and our version.
// Layout and texts live in chrome_setup_dialog.ui; this class holds the
// behaviour.
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace Ui {
class ChromeSetupDialog;
}

namespace arvendo::ui {

inline constexpr const char* SETUP_ERROR_TITLE = "Integrar Chrome";
inline constexpr const char* SETUP_WAITING = "Aguardando instalacao ou recarregamento da extensao.";
inline constexpr const char* SETUP_FOLDER_COPIED = "Pasta copiada. Complete o passo 2 no Chrome e volte para verificar.";
inline constexpr const char* SETUP_NO_CHROME = "Chrome nao encontrado neste computador.";
inline constexpr const char* SETUP_VERIFYING =
    "Verificando. Se a pagina nao abrir, conclua ou recarregue a extensao no passo 2.";
inline constexpr const char* SETUP_CHROME_FAILED =
    "Nao foi possivel abrir o Chrome. Nenhuma configuracao do navegador foi alterada.";
// Labels never wrap narrower than this, nor wider than the body less its padding.
inline constexpr int SETUP_MIN_WRAP = 300;
inline constexpr int SETUP_WRAP_MARGIN = 40;

class ChromeSetupDialog : public QWidget {
  Q_OBJECT

 public:
  // `path`: the installed extension folder. The first poll runs `interval`
  // after building.
  ChromeSetupDialog(QWidget* parent, std::filesystem::path path,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~ChromeSetupDialog() override;

  void open_settings();
  void verify();
  // One look at the receipt: true (and polling ends) when it confirms.
  bool poll();

  const std::string& nonce() const { return nonce_; }
  // chrome-extension://<id>/setup.html#<nonce>
  std::string setup_url() const;
  bool polling() const;
  std::string status() const;
  // The width every label directly in the body wraps at.
  int wrap_width() const { return wrap_; }
  std::vector<QLabel*> body_labels() const;

  QLineEdit* path_edit() const;
  QPushButton* open_settings_button() const;
  QPushButton* verify_button() const;
  QPushButton* done_button() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void set_status(const std::string& text);
  void wrap(int width);

  std::unique_ptr<Ui::ChromeSetupDialog> ui_;
  std::filesystem::path path_;
  std::string nonce_;
  QTimer* timer_ = nullptr;
  int wrap_ = 600;
};

}  // namespace arvendo::ui
