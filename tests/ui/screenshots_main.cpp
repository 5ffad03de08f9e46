// Takes the pictures a person should look at: the main window signed out,
// signed in with queue rows, busy, and in the middle of a batch (real worker
// processes, whose test collector stands in for Chrome), and the UI check
// window, each as the display shows it. Run by scripts/screenshots under Xvfb:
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
#include "batch/supervisor.h"
#include "common/files.h"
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
    std::vector<std::string> jobs;
    for (int i = 0; i < 6; ++i)
      jobs.push_back(sim.seed_job(Json{{"tenant", "VORELIA"},
                        {"uc", std::to_string(10001000 + i * 1111)},
                        {"holder", {{"name", names[i]}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}},
                        {"mode", i % 3 == 0 ? "historico" : "segunda-via"},
                        {"competence", i % 2 == 0 ? "2024-0" + std::to_string(5 - i / 2) : ""}}));

    QApplication application(argc, argv);
    ui::apply_theme(application);
    {
      ui::MainWindowOptions window_options;
      // Batches stall at the third job, so the picture catches one under way.
      window_options.supervise = [](LocalRuntime& runtime, EventQueue& events) {
        batch::WorkerContext context;
        context.command = {ARVENDO_EXE, batch::BATCH_WORKER_ARG};
        context.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", "stall:10003222"}};
        return batch::supervise_batch(runtime, events, context, 600, 600);
      };
      ui::MainWindow window(std::nullopt, window_options);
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

      // A batch under way: two jobs archived, the third one running.
      fs::create_directories(home / "Arvendo" / "chrome-bridge");
      write_text_file(home / "Arvendo" / "chrome-bridge" / "native-host.json", "{}");
      window.button("Lote no meu Chrome")->click();
      auto running_third = [&] {
        for (const auto& lease : sim.leases())
          if (lease.value("job_id", "") == jobs[2]) return true;
        return false;
      };
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!running_third()) {
        if (std::chrono::steady_clock::now() > deadline) {
          window.runtime->stop->set();  // so that the window's worker can end
          throw std::runtime_error("the batch did not reach its third job: " + window.status_text());
        }
        QApplication::processEvents(QEventLoop::AllEvents, 100);
      }
      save(window, output / "main-batch.png");
      window.button("Parar")->click();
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
