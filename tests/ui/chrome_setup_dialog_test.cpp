// "Configurar Chrome" (offscreen): the preparation and its refusals, the
// dialog's texts and wrapping, Chrome's extensions page and the setup page
// opened through a stand-in that records its arguments, and confirmation by
// a receipt that the built native host writes for a setup check.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <thread>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "chrome/setup.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/chrome_setup_dialog.h"
#include "ui/window_actions.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// Fixture for the Chrome setup dialog and the window's "Configurar Chrome"; the dialogs it opens
// are kept in QPointers so TearDown deletes only those still alive.
class ChromeSetupTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // The host registration goes to folders of this test only (on Windows it
    // goes to HKCU, which under Wine is the test prefix's own).
    set_environment("XDG_CONFIG_HOME", utf8_from_path(home_ / "config"));
    set_environment("ARVENDO_NATIVE_HOSTS_DIR", utf8_from_path(home_ / "profile/NativeMessagingHosts"));
    set_environment("ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(home_ / "chrome-args"));
  }
  void TearDown() override {
    // A dialog already deleted by its parent or a deferred delete leaves its QPointer null, and
    // deleting a null pointer does nothing, so no dialog is deleted twice.
    for (auto& dialog : dialogs_) delete dialog.data();
    // Removed before the base TearDown so the variable does not carry over to the next test.
    unset_environment("ARVENDO_RECORD_ARGUMENTS_TO");
    WindowFixture::TearDown();
  }

  ui::ChromeSetupDialog& open(QWidget* parent = nullptr) {
    // Without a parent the dialog is a window of its own; the extension folder it shows is
    // home_/instalada/extension.
    auto* dialog = new ui::ChromeSetupDialog(parent, home_ / "instalada" / "extension");
    dialogs_.emplace_back(dialog);
    dialog->show();
    // Lets the show and the dialog's first layout happen before the test reads sizes or texts.
    QApplication::processEvents();
    return *dialog;
  }

  // What the Chrome stand-in was started with, once it has run.
  std::vector<std::string> chrome_arguments() {
    const fs::path log = home_ / "chrome-args";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);  // the detached stand-in writes its file in one rename
    std::vector<std::string> lines;
    auto text = read_file(log);
    if (!text) return lines;
    // The log is removed after reading so the next call waits for the next start's own file.
    fs::remove(log);
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text->substr(start, end - start));
    return std::vector<std::string>(lines.begin() + 1, lines.end());  // the count first
  }
  static std::vector<std::string> without_sandbox_flag(std::vector<std::string> args) {
    // Every "--no-sandbox" is dropped so the comparison holds whether or not the launch adds that
    // flag.
    args.erase(std::remove(args.begin(), args.end(), "--no-sandbox"), args.end());
    return args;
  }

  // The built native host, as Chrome starts it for the setup page, asked for
  // a setup check with `nonce`.
  void host_setup_check(const std::string& nonce) {
    // Runs the built host with the extension origin as its argument, one framed setup_check
    // request on standard input, and LOCALAPPDATA and the secret key folder under home_, so it
    // writes its receipt where this test's dialogs poll.
    ProcessResult result = run_and_capture(
        {ARVENDO_HOST_EXE, EXTENSION_ORIGIN()},
        {{"LOCALAPPDATA", utf8_from_path(home_)}, {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")}}, 60s,
        frame_bytes(Json{{"id", 1}, {"op", "setup_check"}, {"nonce", nonce}, {"version", build::VERSION}}));
    ASSERT_FALSE(result.timed_out);
    // A host that fails or times out would leave no receipt, so the test stops here with the
    // host's output.
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  std::vector<QPointer<ui::ChromeSetupDialog>> dialogs_;
};

}  // namespace

TEST_F(ChromeSetupTest, LayoutTextsAndWrapping) {
  auto& dialog = open();
  EXPECT_EQ(dialog.windowTitle().toStdString(), std::string("Configurar Chrome - ") + build::VERSION);
  EXPECT_FALSE(dialog.isModal());
  EXPECT_EQ(dialog.status(), ui::SETUP_WAITING);
  EXPECT_EQ(dialog.path_edit()->text().toStdString(), utf8_from_path(home_ / "instalada" / "extension"));
  EXPECT_TRUE(dialog.path_edit()->isReadOnly());
  std::vector<std::string> texts;
  for (QLabel* label : dialog.body_labels()) texts.push_back(label->text().toStdString());
  EXPECT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts.front(), "Conectar o Chrome ao Arvendo");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "3. Confirme a conexao"), texts.end());
  // The nonce is 64 lowercase hex digits and travels to the setup page as the URL fragment.
  EXPECT_TRUE(is_lower_hex(dialog.nonce(), 64));
  EXPECT_EQ(dialog.setup_url(), EXTENSION_ORIGIN() + "setup.html#" + dialog.nonce());
  EXPECT_TRUE(dialog.polling());

  // Each wrap width is the dialog width less 40: 660 gives 620, 900 gives 860, 590 gives 550;
  // every body label follows the resize.
  for (auto [width, wrap] : {std::pair{660, 620}, {900, 860}, {590, 550}}) {
    dialog.resize(width, 560);
    QApplication::processEvents();
    EXPECT_EQ(dialog.wrap_width(), wrap) << width;
    for (QLabel* label : dialog.body_labels()) {
      EXPECT_EQ(label->maximumWidth(), wrap) << width << " " << label->text().toStdString();
      EXPECT_TRUE(label->wordWrap());
    }
  }
}

TEST_F(ChromeSetupTest, WithoutChromeTheStatusSaysSoAndThePathIsCopiedAllTheSame) {
  auto& dialog = open();
  // A different clipboard text first shows that this very press copied the extension folder, even
  // though Chrome is not found.
  QApplication::clipboard()->setText("something else");
  dialog.open_settings_button()->click();
  EXPECT_EQ(dialog.status(), "Chrome nao encontrado.");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), utf8_from_path(home_ / "instalada" / "extension"));
  dialog.verify_button()->click();
  EXPECT_EQ(dialog.status(), "Chrome nao encontrado neste computador.");
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(ChromeSetupTest, ButtonsOpenTheExtensionsPageAndTheSetupPageWithTheNonce) {
  set_environment("ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS);
  auto& dialog = open();
  dialog.open_settings_button()->click();
  EXPECT_EQ(dialog.status(), ui::SETUP_FOLDER_COPIED);
  // The first press opens Chrome's extensions page and copies the folder to paste there.
  EXPECT_EQ(without_sandbox_flag(chrome_arguments()), std::vector<std::string>{"chrome://extensions/"});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), utf8_from_path(home_ / "instalada" / "extension"));

  dialog.verify_button()->click();
  EXPECT_EQ(dialog.status(), ui::SETUP_VERIFYING);
  EXPECT_EQ(without_sandbox_flag(chrome_arguments()), std::vector<std::string>{dialog.setup_url()});
  dialog.verify_button()->click();
  // Two presses start the same URL: the nonce belongs to the dialog, not to the press.
  EXPECT_EQ(without_sandbox_flag(chrome_arguments()), std::vector<std::string>{dialog.setup_url()})
      << "the nonce stays the same for every press";

  // A Chrome that cannot be started.
  write_text_file(home_ / "chrome", "not a program");
  set_environment("ARVENDO_CHROME", utf8_from_path(home_ / "chrome"));
  dialog.verify_button()->click();
  EXPECT_EQ(dialog.status(), ui::SETUP_CHROME_FAILED);
}

TEST_F(ChromeSetupTest, OnlyTheReceiptOfItsOwnNonceAndVersionConfirms) {
  auto& first = open();
  auto& second = open();
  // Each dialog has its own nonce, so one dialog's receipt cannot confirm another.
  EXPECT_NE(first.nonce(), second.nonce());
  EXPECT_FALSE(first.poll()) << "no receipt yet";

  const fs::path receipt = bridge_root() / SETUP_RECEIPT_FILE;
  // The test writes receipts by hand, so it makes the receipt's folder first.
  fs::create_directories(receipt.parent_path());
  const std::string nonce = first.nonce();
  // Each refused receipt differs from an accepted one in a single point: version, an extra key, ok
  // false or not a boolean, or text that is not JSON.
  const std::pair<const char*, std::string> refused[] = {
      {"another version", dump_json(Json{{"ok", true}, {"nonce", nonce}, {"version", "0.0.1"}})},
      {"an extra key", dump_json(Json{{"ok", true}, {"nonce", nonce}, {"version", build::VERSION}, {"x", 1}})},
      {"ok false", dump_json(Json{{"ok", false}, {"nonce", nonce}, {"version", build::VERSION}})},
      {"ok 1", dump_json(Json{{"ok", 1}, {"nonce", nonce}, {"version", build::VERSION}})},
      {"not JSON", "{\"ok\": true, \"nonce\": \"" + nonce + "\""},
  };
  for (const auto& [name, text] : refused) {
    write_text_file(receipt, text);
    EXPECT_FALSE(first.poll()) << name;
    EXPECT_EQ(first.status(), ui::SETUP_WAITING) << name;
    // A refused receipt leaves the dialog waiting and still polling.
    EXPECT_TRUE(first.polling()) << name;
  }

  // The real host writes the receipt for the second dialog's nonce, which the first refuses.
  host_setup_check(second.nonce());
  EXPECT_FALSE(first.poll()) << "another dialog's receipt";
  EXPECT_TRUE(second.poll());
  // A confirmed dialog stops polling.
  EXPECT_FALSE(second.polling());
  EXPECT_EQ(second.status(), std::string("Conexao confirmada. Chrome e aplicativo na versao ") + build::VERSION + ".");

  // Keys in another order confirm as well: the receipt is compared as a whole.
  write_text_file(receipt, "{\"version\": \"" + std::string(build::VERSION) + "\", \"nonce\": \"" + nonce +
                               "\", \"ok\": true}");
  EXPECT_TRUE(first.poll());
}

TEST_F(ChromeSetupTest, TheWindowPreparesThenOpensTheDialogWhichConfirmsByItsOwnPoll) {
  auto& window = make_window();
  // Refused because this test program is not the installed Arvendo; no dialog is opened.
  window.button("Configurar Chrome")->click();  // this test program is not the installed Arvendo
  EXPECT_EQ(boxes_, std::vector<std::string>{std::string("error:Integrar Chrome:") + NOT_INSTALLED});
  EXPECT_EQ(window.findChild<ui::ChromeSetupDialog*>(), nullptr);

  boxes_.clear();
  const fs::path broken = home_ / "package";
  fs::create_directories(broken);
  // An empty package folder makes the preparation fail as incomplete, again without a dialog.
  ui::setup_chrome(window, [&] { return prepare_chrome(data_root(), ARVENDO_HOST_EXE, broken); });
  EXPECT_EQ(boxes_, std::vector<std::string>{std::string("error:Integrar Chrome:") + PACKAGE_INCOMPLETE});

  boxes_.clear();
  // With the built host and the built extension the preparation succeeds and the window opens the
  // dialog as its child.
  ui::setup_chrome(window, [] { return prepare_chrome(data_root(), ARVENDO_HOST_EXE, ARVENDO_EXTENSION_DIR); });
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  QPointer<ui::ChromeSetupDialog> dialog = window.findChild<ui::ChromeSetupDialog*>();
  ASSERT_FALSE(dialog.isNull());
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_TRUE(fs::exists(bridge_root() / NATIVE_HOST_MANIFEST_FILE));
  // The dialog shows the extension folder under the canonical bridge root.
  EXPECT_EQ(dialog->path_edit()->text().toStdString(), utf8_from_path(fs::canonical(bridge_root()) / "extension"));

  host_setup_check(dialog->nonce());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // No poll is called here: the dialog's own timer must find the host's receipt while events are
  // pumped, for up to 30 s.
  while (dialog->polling() && std::chrono::steady_clock::now() < deadline)
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(dialog->status(), std::string("Conexao confirmada. Chrome e aplicativo na versao ") + build::VERSION + ".");

  dialog->done_button()->click();
  // Done closes the dialog with a deferred delete; flushing those events lets the QPointer turn
  // null.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull());
}
