// Takes the pictures a person should look at: the main window signed out,
// signed in with queue rows, busy, and in the middle of a batch (real worker
// processes, whose test collector stands in for Chrome), and the UI check
// window, each as the display shows it. Run by scripts/screenshots under Xvfb:
//   arvendo_ui_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QTimer>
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
#include "screenshot_support.h"
#include "ui/application.h"
#include "common/event.h"
#include "ui/main_window.h"
#include "updates/install.h"
#include "ui/diagnostics_window.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arvendo_ui_screenshots OUTPUT_FOLDER\n";
    return 2;
  }
  fs::path output = fs::absolute(argv[1]);
  fs::create_directories(output);
  fs::path home = test::screenshot_home("arvendo-screenshots");
  int status = 0;
  try {
    test::MatrixSimOptions options;
    options.login_interval = 1;
    test::MatrixSim sim(options);
    sim.use_as_matrix();
    sim.announce_release("0.2.20", "0.2.20", 1);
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
      test::run_until_idle(window, 120s);
      test::save_screenshot(window, output / "main-signed-out.png", 2s);

      window.button("Entrar")->click();
      sim.approve_login(Json{{"tenant", "VORELIA"}, {"is_master", true}, {"allowed_tenants", {"VORELIA", "QSD"}}});
      test::run_until_idle(window, 120s);
      window.queue()->topLevelItem(1)->setSelected(true);
      test::save_screenshot(window, output / "main-signed-in.png", 2s);
      window.submit([] { std::this_thread::sleep_for(4s); });  // a picture of the busy state
      test::save_screenshot(window, output / "main-busy.png", 2s);
      test::run_until_idle(window, 120s);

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
      test::save_screenshot(window, output / "main-batch.png", 2s);
      window.button("Parar")->click();
      test::run_until_idle(window, 120s);

      // The update box while an update task runs, then after "Cancelar atualizacao".
      window.open_update_box(std::make_shared<Event>());
      window.set_status("Baixando aplicativo 0.2.21: 35%");
      test::save_screenshot(*window.update_box(), output / "update-box.png", 1s);
      window.update_box()->cancel_button()->click();
      test::save_screenshot(*window.update_box(), output / "update-box-cancelling.png", 1s);
      window.submit([] {});
      test::run_until_idle(window, 120s);  // its done closes the box
    }
    {
      // The box of a new version that never took over (the hand-over watchdog),
      // grabbed while it waits for the user and then closed.
      QTimer::singleShot(1500, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
          test::save_screenshot(*box, output / "update-did-not-start.png", 300ms);
          box->close();
        }
      });
      ui::show_information_box("Atualizacao", NEW_VERSION_DID_NOT_START);
    }
    {
      ui::UiCheckWindow window(output / "ui-report.json");
      window.show();
      window.start();
      while (!window.reported()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      test::save_screenshot(window, output / "ui-check.png", 300ms);  // it closes itself a second after reporting
    }
  } catch (const std::exception& failure) {
    std::cerr << "screenshots: " << failure.what() << "\n";
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
