// Pictures of the schedule, Chrome setup and assisted collection dialogs as a
// person sees them, on a private Xvfb server against the matrix simulator.
//   arvendo_dialog_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <filesystem>
#include <iostream>

#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/paths.h"
#include "scheduling/schedules.h"
#include "ui/application.h"
#include "ui/assisted_dialog.h"
#include "ui/chrome_setup_dialog.h"
#include "ui/main_window.h"
#include "ui/schedule_dialog.h"
#include "ui/window_actions.h"
#include "screenshot_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

template <typename Done>
void handle_until(ui::MainWindow& window, Done done) {
  while (!done()) {
    auto event = window.events->get_for(300s);
    if (!event) throw std::runtime_error("no further event; status: " + window.status_text());
    window.handle(*event);
  }
}

void wait_mapped(test::Xvfb& xvfb, const std::string& title) {
  if (!xvfb.wait_for(title, 30s)) throw std::runtime_error("not mapped: " + title);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is accepted; anything else exits with status 2, which
  // differs from the status 1 of a run that failed.
  if (argc != 2) {
    std::cerr << "usage: arvendo_dialog_screenshots OUTPUT_FOLDER\n";
    return 2;
  }
  const fs::path output = fs::absolute(argv[1]);
  fs::create_directories(output);
  // A scratch home for this run; it is removed after the catch, so it goes away whether or not the
  // run failed.
  const fs::path home = test::screenshot_home("arvendo-dialog-screens");
  int status = 0;
  try {
    test::Xvfb xvfb;
    // DISPLAY and the xcb platform must be set before QApplication is built, so that Qt connects
    // to the private server and not to any desktop.
    set_environment("DISPLAY", xvfb.display());
    set_environment("QT_QPA_PLATFORM", "xcb");
    test::MatrixSimOptions options;
    options.login_interval = 1;
    test::MatrixSim sim(options);
    sim.use_as_matrix();
    // One pending job, which becomes the queue's first row and is the one selected later for the
    // assisted collection.
    sim.seed_job(Json{{"tenant", "VORELIA"},
                      {"uc", "10000001"},
                      {"holder", {{"name", "Ana Souza Pereira"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                      {"mode", "segunda-via"},
                      {"competence", "2026-05"}});

    QApplication application(argc, argv);
    ui::apply_theme(application);
    ui::MainWindow window;
    VerifiedRelease release;
    release.version = release.minimum_version = "0.2.20";
    window.set_update(release);
    window.show();
    // Signing in: the click starts the login, the simulator approves it with assisted PDF
    // collection enabled, and running until idle fills the queue before any dialog opens.
    window.button("Entrar")->click();
    sim.approve_login(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
    test::run_until_idle(window);

    // The schedule: the default entry, then a stored one with its next run.
    ui::schedule_dialog(window);
    // The opener does not return the dialog, so it is found as a child of the window.
    auto* schedule = window.findChild<ui::ScheduleDialog*>();
    if (schedule == nullptr) throw std::runtime_error("no schedule dialog: " + window.status_text());
    wait_mapped(xvfb, "Agendamento - VORELIA");
    test::save_screenshot(*schedule, output / "schedule-dialog-default.png");
    schedule->reject();
    // Flushing deferred deletions destroys the rejected dialog, so the findChild below cannot
    // return it instead of the new one.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A stored, enabled entry with a time and three days, so that the reopened dialog shows it
    // instead of the default.
    window.schedules.save(Json{{"tenant", "VORELIA"}, {"enabled", true}, {"time", "06:30"}, {"days", {0, 2, 4}}});
    ui::schedule_dialog(window);
    schedule = window.findChild<ui::ScheduleDialog*>();
    wait_mapped(xvfb, "Agendamento - VORELIA");
    test::save_screenshot(*schedule, output / "schedule-dialog-stored.png");
    schedule->reject();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Chrome setup: waiting, then confirmed by a receipt for its nonce.
    auto* setup = new ui::ChromeSetupDialog(&window, data_root() / "chrome-bridge" / "extension");
    setup->show();
    // The title carries the build version, so the wait has to build the same string.
    const std::string setup_title = std::string("Configurar Chrome - ") + build::VERSION;
    wait_mapped(xvfb, setup_title);
    test::save_screenshot(*setup, output / "chrome-setup-dialog-waiting.png");
    // A receipt for the dialog's own nonce, followed by one direct poll, moves the dialog to its
    // confirmed state for the second picture.
    write_setup_receipt(bridge_root(), setup->nonce(), build::VERSION);
    setup->poll();
    test::save_screenshot(*setup, output / "chrome-setup-dialog-confirmed.png");
    setup->close();

    // Assisted collection for the selected job, then a refused file.
    window.queue()->setCurrentItem(window.queue()->topLevelItem(0));
    window.button("Importar PDF manualmente (selecionada)")->click();
    // The assisted dialog opens only while the window handles its events, so the queue is pumped
    // until it appears.
    handle_until(window, [&] { return window.findChild<ui::AssistedDialog*>() != nullptr; });
    auto* assisted = window.findChild<ui::AssistedDialog*>();
    wait_mapped(xvfb, "Coleta assistida - VORELIA");
    test::save_screenshot(*assisted, output / "assisted-dialog-waiting.png");
    // The file is not a PDF. The picker hook is replaced so that select_pdf takes this path
    // without a native file dialog.
    write_text_file(home / "nota.pdf", "not a bill");
    assisted->pick_file = [&](const QString&) -> std::optional<QString> {
      return QString::fromStdString(utf8_from_path(home / "nota.pdf"));
    };
    assisted->select_pdf();
    // The select button is enabled again once the window has handled the file's outcome, and that
    // is when the refusal is on screen.
    handle_until(window, [&] { return assisted->select_button()->isEnabled(); });
    test::save_screenshot(*assisted, output / "assisted-dialog-refused.png");
    // The collection is cancelled and the window run until idle, so nothing is still running when
    // the window goes out of scope.
    assisted->cancel();
    test::run_until_idle(window);
  } catch (const std::exception& failure) {
    std::cerr << "dialog screenshots: " << failure.what() << "\n";
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
