/*
 * Guides the user through loading the Chrome extension and confirming its link with the
 * application. The dialog holds a random nonce; verify opens Chrome on the extension's setup page
 * with the nonce after '#'. A timer started in the constructor polls a receipt file in the bridge
 * root and stops when a receipt confirms this nonce and build version. Body labels are rewrapped
 * on each resize to the dialog's width less a margin.
 */
#include "ui/chrome_setup_dialog.h"
#include "ui/qt_text.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "chrome/setup.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/debug_pipe.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/model/failures.h"
#include "ui_chrome_setup_dialog.h"

namespace fs = std::filesystem;

namespace arvendo::ui {
namespace {


// The receipt confirms only as a whole: exactly ok true, our nonce, our version.
bool confirms(const Json& receipt, const std::string& nonce) {
  // Exactly three members: a receipt with any extra member does not confirm.
  if (!receipt.is_object() || receipt.size() != 3) return false;
  auto ok = receipt.find("ok");
  auto sent = receipt.find("nonce");
  auto version = receipt.find("version");
  return ok != receipt.end() && ok->is_boolean() && ok->get<bool>() && sent != receipt.end() && sent->is_string() &&
         *sent == nonce && version != receipt.end() && version->is_string() && *version == build::VERSION;
}

}  // namespace

ChromeSetupDialog::ChromeSetupDialog(QWidget* parent, fs::path path, std::chrono::milliseconds interval)
    : QWidget(parent, Qt::Dialog),
      ui_(std::make_unique<Ui::ChromeSetupDialog>()),
      path_(std::move(path)),
      nonce_(new_nonce()) {
  ui_->setupUi(this);
  setWindowTitle(qt(std::string("Configurar Chrome - ") + build::VERSION));
  setAttribute(Qt::WA_DeleteOnClose);
  ui_->path->setText(QDir::toNativeSeparators(qt(utf8_from_path(path_))));
  ui_->path->setCursorPosition(0);
  connect(ui_->open_settings_button, &QPushButton::clicked, this, [this] { open_settings(); });
  connect(ui_->verify_button, &QPushButton::clicked, this, [this] { verify(); });
  connect(ui_->done_button, &QPushButton::clicked, this, [this] { close(); });
  // The timer is the dialog's child: once the dialog is gone, no poll follows.
  timer_ = new QTimer(this);
  // Polling begins at construction, before verify is pressed.
  timer_->setInterval(interval);
  connect(timer_, &QTimer::timeout, this, [this] { poll(); });
  timer_->start();
}

ChromeSetupDialog::~ChromeSetupDialog() = default;

std::string ChromeSetupDialog::setup_url() const { return EXTENSION_ORIGIN() + "setup.html#" + nonce_; }

void ChromeSetupDialog::open_settings() {
  // The path goes on the clipboard first, so it is there even without Chrome.
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(ui_->path->text());
  try {
    open_extension_settings();
  } catch (const std::exception& failure) {
    // Only value and file-system failures are shown in the status; any other failure propagates.
    if (!is_value_failure(failure) && !is_file_system_failure(failure)) throw;
    set_status(failure.what());
    return;
  }
  set_status(SETUP_FOLDER_COPIED);
}

void ChromeSetupDialog::verify() {
  std::optional<fs::path> chrome = chrome_path();
  if (!chrome) {
    set_status(SETUP_NO_CHROME);
    return;
  }
  std::vector<std::string> args{utf8_from_path(*chrome)};
  // The Linux stand-in as root: Chromium refuses to start without it.
  if (browser_needs_no_sandbox()) args.push_back("--no-sandbox");
  args.push_back(setup_url());
  try {
    // Only file-system failures are shown as SETUP_CHROME_FAILED; others propagate.
    start_detached(args);  // the user's own Chrome: never waited for
  } catch (const std::exception& failure) {
    if (!is_file_system_failure(failure)) throw;
    set_status(SETUP_CHROME_FAILED);
    return;
  }
  set_status(SETUP_VERIFYING);
}

bool ChromeSetupDialog::poll() {
  // A missing, oversized or unreadable receipt gives no text and no confirmation, so the timer
  // keeps polling.
  std::optional<std::string> text = read_file(bridge_root() / SETUP_RECEIPT_FILE, MAX_MESSAGE);
  std::optional<Json> receipt = text ? parse_json(*text) : std::nullopt;
  if (!receipt || !confirms(*receipt, nonce_)) return false;
  timer_->stop();  // for good: a later receipt changes nothing here
  set_status(std::string("Conexao confirmada. Chrome e aplicativo na versao ") + build::VERSION + ".");
  return true;
}

bool ChromeSetupDialog::polling() const { return timer_->isActive(); }

void ChromeSetupDialog::set_status(const std::string& text) { ui_->status->setText(qt(text)); }
// Converts with toStdString, which Qt encodes as UTF-8.
std::string ChromeSetupDialog::status() const { return ui_->status->text().toStdString(); }

std::vector<QLabel*> ChromeSetupDialog::body_labels() const {
  std::vector<QLabel*> labels;
  // Only direct children are taken; labels nested under another child widget are not wrapped.
  for (QLabel* label : findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) labels.push_back(label);
  return labels;
}

void ChromeSetupDialog::wrap(int width) {
  wrap_ = width;
  for (QLabel* label : body_labels()) {
    label->setWordWrap(true);
    label->setMaximumWidth(width);
  }
}

void ChromeSetupDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Every resize recomputes the wrap width from the new width, and it never falls below
  // SETUP_MIN_WRAP.
  wrap(std::max(SETUP_MIN_WRAP, event->size().width() - SETUP_WRAP_MARGIN));
}

QLineEdit* ChromeSetupDialog::path_edit() const { return ui_->path; }
QPushButton* ChromeSetupDialog::open_settings_button() const { return ui_->open_settings_button; }
QPushButton* ChromeSetupDialog::verify_button() const { return ui_->verify_button; }
QPushButton* ChromeSetupDialog::done_button() const { return ui_->done_button; }

}  // namespace arvendo::ui
