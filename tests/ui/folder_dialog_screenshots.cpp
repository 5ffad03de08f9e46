// Pictures of the folder import dialog as a person sees it, on a private Xvfb
// server against the matrix simulator: the fixture folder (the scan of
// scripts/make-import-folder, 60 PDFs here) planned without a month, the same
// table further down, and after its send.
//   arvendo_folder_dialog_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <filesystem>
#include <iostream>

#include "common/crypto.h"
#include "common/text.h"
#include "folder_import/folder_import.h"
#include "import_folder.h"
#include "matrix_sim.h"
#include "runtime/session.h"
#include "ui/application.h"
#include "ui/folder_dialog.h"
#include "ui/main_window.h"
#include "screenshot_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arvendo_folder_dialog_screenshots OUTPUT_FOLDER\n";
    return 2;
  }
  // The output path is made absolute and created before anything else runs.
  const fs::path output = fs::absolute(argv[1]);
  fs::create_directories(output);
  const fs::path home = test::screenshot_home("arvendo-folder-screens");
  int status = 0;
  try {
    test::Xvfb xvfb;
    // The private display is set before QApplication is built.
    set_environment("DISPLAY", xvfb.display());
    set_environment("QT_QPA_PLATFORM", "xcb");
    test::MatrixSimOptions options;
    options.login_interval = 1;
    test::MatrixSim sim(options);
    sim.use_as_matrix();
    // A fixture of 60 files, 12 of them ready, is built on disk. Its manifest names the folder, an
    // earlier folder and the jobs the files match.
    test::ImportFolderOptions fixture_options;
    fixture_options.total = 60;
    fixture_options.ready = 12;
    const Json manifest = test::build_import_folder(home / "fixture", fixture_options);
    Json jobs = Json::array();
    // Each manifest job is seeded with its own id, UC, mode and competence plus a fixed holder, so
    // the simulator's pending jobs are the ones the files point to.
    for (const auto& job : manifest["jobs"])
      jobs.push_back(Json{{"job_id", job["job_id"]},
                          {"uc", job["uc"]},
                          {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                          {"mode", job["mode"]},
                          {"competence", job["competence"]}});
    sim.seed_jobs(jobs);

    QApplication application(argc, argv);
    ui::apply_theme(application);
    ui::MainWindow window;
    VerifiedRelease release;
    release.version = release.minimum_version = "0.2.20";
    window.set_update(release);
    window.show();
    window.button("Entrar")->click();
    sim.approve_login(Json{{"tenant", "VORELIA"}, {"assisted_pdf", true}});
    test::run_until_idle(window);

    // Two PDFs archived earlier on this computer, so their copies show as such.
    ImportItems earlier = plan_import(scan_folder(manifest["previous"].get<std::string>()),
                                      window.runtime->client->pending()["items"], "");
    import_plan(*window.runtime, earlier);

    // The folder picker is replaced so that the button opens the fixture folder without a native
    // dialog.
    window.pick_folder = [&](const QString&) -> std::optional<QString> {
      return QString::fromStdString(manifest["folder"].get<std::string>());
    };
    window.button("Importar pasta de PDFs")->click();
    // Running to idle lets the scan finish; the dialog appears only afterwards.
    test::run_until_idle(window);
    auto* dialog = window.findChild<ui::FolderImportDialog*>();
    if (dialog == nullptr) throw std::runtime_error("no dialog: " + window.status_text());
    if (!xvfb.wait_for("Importar pasta de PDFs - VORELIA", 30s)) throw std::runtime_error("the dialog is not mapped");
    test::save_screenshot(*dialog, output / "folder-dialog-planned.png");

    // Further down: the special names and files.
    QTreeWidget* table = dialog->table();
    // The loop scrolls to the first row whose file name begins with that UC and puts it at the
    // top. If no row matches, the picture shows the table as it was.
    for (int i = 0; i < table->topLevelItemCount(); ++i)
      if (table->topLevelItem(i)->text(0).startsWith("70000001")) {
        table->scrollToItem(table->topLevelItem(i), QAbstractItemView::PositionAtTop);
        break;
      }
    test::save_screenshot(*dialog, output / "folder-dialog-planned-more.png");

    // The ready files are sent and the whole send is awaited. The table is then scrolled back so
    // the last picture starts from the first row.
    dialog->start_button()->click();
    test::run_until_idle(window);
    table->scrollToTop();
    test::save_screenshot(*dialog, output / "folder-dialog-sent.png");
  } catch (const std::exception& failure) {
    std::cerr << "folder dialog screenshots: " << failure.what() << "\n";
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
