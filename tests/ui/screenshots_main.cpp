// Takes the pictures a person should look at: the main window signed out and
// signed in with queue rows, and the UI check window, each as the display
// shows it. Run by scripts/screenshots under Xvfb:
//   arvendo_ui_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/diagnostics_window.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

// Runs the window's events until its task is done.
void run_until_idle(ui::MainWindow& window) {
  while (window.busy) {
    auto event = window.events->get_for(120s);
    if (!event) throw std::runtime_error("the window's task did not end");
    window.handle(*event);
  }
  while (auto event = window.events->try_get()) window.handle(*event);
}

// Lets the display paint, then saves what the screen shows of the window.
void save(QWidget& window, const fs::path& file, std::chrono::milliseconds settle = 2s) {
  auto deadline = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 50);
  QPixmap picture = window.screen()->grabWindow(window.winId());
  if (picture.isNull()) picture = window.grab();
  if (!picture.save(QString::fromStdString(utf8_from_path(file)))) throw std::runtime_error("cannot write " + utf8_from_path(file));
  std::cout << utf8_from_path(file) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arvendo_ui_screenshots OUTPUT_FOLDER\n";
    return 2;
  }
  fs::path output = fs::absolute(argv[1]);
  fs::create_directories(output);
  fs::path home = fs::temp_directory_path() / ("arvendo-screenshots-" + new_request_id());
  fs::create_directories(home);
  setenv("LOCALAPPDATA", home.c_str(), 1);
  setenv("ARVENDO_SECRET_KEY_DIR", (home / "key").c_str(), 1);
  setenv("ARVENDO_CHROME", "/bin/true", 1);
  int status = 0;
  try {
    test::MatrixSimOptions options;
    options.login_interval = 1;
    test::MatrixSim sim(options);
    sim.use_as_matrix();
    sim.set_release_manifest(Json{{"product", "arvendo-windows"}, {"platform", "windows-x64"}, {"version", "0.2.20"},
                                  {"minimum_version", "0.2.20"}, {"sequence", 1},
                                  {"expires_at", format_iso8601(utc_now() + std::chrono::hours(24))},
                                  {"download_path", "/oauth/local-agent/releases/Arvendo-0.2.20.zip"},
                                  {"sha256", std::string(64, 'a')}, {"size", 1000}});
    const char* names[] = {"Ana Souza", "Bruno Lima", "Carla Dias", "Davi Melo", "Elisa Rocha", "Fabio Nunes"};
    for (int i = 0; i < 6; ++i)
      sim.seed_job(Json{{"tenant", "VORELIA"},
                        {"uc", std::to_string(10001000 + i * 1111)},
                        {"holder", {{"name", names[i]}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                        {"mode", i % 3 == 0 ? "historico" : "segunda-via"},
                        {"competence", i % 2 == 0 ? "2024-0" + std::to_string(5 - i / 2) : ""}});

    QApplication application(argc, argv);
    ui::apply_theme(application);
    {
      ui::MainWindow window;
      window.show();
      window.start();
      run_until_idle(window);
      save(window, output / "main-signed-out.png");

      window.button("Entrar")->click();
      sim.approve_login(Json{{"tenant", "VORELIA"}, {"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
      run_until_idle(window);
      window.queue()->topLevelItem(1)->setSelected(true);
      save(window, output / "main-signed-in.png");
      window.submit([] { std::this_thread::sleep_for(4s); });  // a picture of the busy state
      save(window, output / "main-busy.png");
      run_until_idle(window);
    }
    {
      ui::UiCheckWindow window(output / "ui-report.json");
      window.show();
      window.start();
      while (!window.reported()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      save(window, output / "ui-check.png", 300ms);  // it closes itself a second after reporting
    }
  } catch (const std::exception& failure) {
    std::cerr << "screenshots: " << failure.what() << "\n";
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
