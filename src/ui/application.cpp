/*
 * Opens the desktop interface entries inside a scoped Application. It creates a QApplication only
 * when none exists and destroys the one it made on return. run and run_ui_check show their window,
 * start it and block in exec. The boxes block in their modal dialog.
 */
#include "ui/application.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>

#include <memory>

#include "ui/main_window.h"
#include "ui/diagnostics_window.h"

namespace arvendo::ui {
namespace {

// The toolkit keeps a reference to argc for the application's whole life.
int application_argc = 1;
char application_name[] = "Arvendo";
// The array is null-terminated and has static storage, so the argv the toolkit keeps stays valid.
char* application_argv[] = {application_name, nullptr};

// The running application object, made here when the caller has none.
class Application {
 public:
  Application() {
    if (QApplication::instance() == nullptr)
      owned_ = std::make_unique<QApplication>(application_argc, application_argv);
    app_ = qobject_cast<QApplication*>(QApplication::instance());
    apply_theme(*app_);
  }
  QApplication& operator*() { return *app_; }
  QApplication* operator->() { return app_; }

 private:
  // Stays empty when the caller already owns the application object, so nothing is destroyed.
  std::unique_ptr<QApplication> owned_;
  QApplication* app_ = nullptr;
};

}  // namespace

void apply_theme(QApplication& application) {
  const QStringList offered = QStyleFactory::keys();
  // The native style is preferred. When neither name is offered, the current style is left
  // unchanged.
  for (const QString& name : {QStringLiteral("windowsvista"), QStringLiteral("Fusion")}) {
    if (offered.contains(name, Qt::CaseInsensitive)) {
      application.setStyle(QStyleFactory::create(name));
      return;
    }
  }
}

void run(const std::optional<std::string>& schedule_tenant) {
  Application application;
  MainWindow window(schedule_tenant);
  window.show();
  window.start();
  application->exec();
}

bool run_ui_check(const std::optional<std::filesystem::path>& report_file) {
  Application application;
  UiCheckWindow window(report_file);
  window.show();
  window.start();
  application->exec();
  // Without a report file the result is false, whatever the window found.
  return report_file && window.ok();
}

void show_information_box(const std::string& title, const std::string& text) {
  Application application;
  QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

void show_already_open_box() {
  Application application;
  QMessageBox::information(nullptr, "Arvendo", "O aplicativo ja esta aberto. Use a janela existente.");
}

}  // namespace arvendo::ui
