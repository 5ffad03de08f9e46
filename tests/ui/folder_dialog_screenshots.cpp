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

#include <cstdlib>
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
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

void run_until_idle(ui::MainWindow& window) {
  while (window.busy) {
    auto event = window.events->get_for(300s);
    if (!event) throw std::runtime_error("the window's task did not end");
    window.handle(*event);
  }
  while (auto event = window.events->try_get()) window.handle(*event);
}

// Lets the display paint, then saves what the screen shows of the window.
void save(QWidget& window, const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 50);
  QPixmap picture = window.screen()->grabWindow(window.winId());
  if (picture.isNull()) picture = window.grab();
  if (!picture.save(QString::fromStdString(utf8_from_path(file)))) throw std::runtime_error("cannot write " + utf8_from_path(file));
  std::cout << utf8_from_path(file) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arvendo_folder_dialog_screenshots OUTPUT_FOLDER\n";
    return 2;
  }
  const fs::path output = fs::absolute(argv[1]);
  fs::create_directories(output);
  const fs::path home = fs::temp_directory_path() / ("arvendo-folder-screens-" + new_request_id());
  fs::create_directories(home / "runtime");
  setenv("LOCALAPPDATA", home.c_str(), 1);
  setenv("ARVENDO_SECRET_KEY_DIR", (home / "key").c_str(), 1);
  setenv("ARVENDO_CHROME", "/bin/true", 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  int status = 0;
  try {
    test::Xvfb xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    test::MatrixSimOptions options;
    options.login_interval = 1;
    test::MatrixSim sim(options);
    sim.use_as_matrix();
    test::ImportFolderOptions fixture_options;
    fixture_options.total = 60;
    fixture_options.ready = 12;
    const Json manifest = test::build_import_folder(home / "fixture", fixture_options);
    Json jobs = Json::array();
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
    run_until_idle(window);

    // Two PDFs archived earlier on this computer, so their copies show as such.
    ImportItems earlier = plan_import(scan_folder(manifest["previous"].get<std::string>()),
                                      window.runtime->client->pending()["items"], "");
    import_plan(*window.runtime, earlier);

    window.pick_folder = [&](const QString&) -> std::optional<QString> {
      return QString::fromStdString(manifest["folder"].get<std::string>());
    };
    window.button("Importar pasta de PDFs")->click();
    run_until_idle(window);
    auto* dialog = window.findChild<ui::FolderImportDialog*>();
    if (dialog == nullptr) throw std::runtime_error("no dialog: " + window.status_text());
    if (!xvfb.wait_for("Importar pasta de PDFs - VORELIA", 30s)) throw std::runtime_error("the dialog is not mapped");
    save(*dialog, output / "folder-dialog-planned.png");

    // Further down: the special names and files.
    QTreeWidget* table = dialog->table();
    for (int i = 0; i < table->topLevelItemCount(); ++i)
      if (table->topLevelItem(i)->text(0).startsWith("70000001")) {
        table->scrollToItem(table->topLevelItem(i), QAbstractItemView::PositionAtTop);
        break;
      }
    save(*dialog, output / "folder-dialog-planned-more.png");

    dialog->start_button()->click();
    run_until_idle(window);
    table->scrollToTop();
    save(*dialog, output / "folder-dialog-sent.png");
  } catch (const std::exception& failure) {
    std::cerr << "folder dialog screenshots: " << failure.what() << "\n";
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
