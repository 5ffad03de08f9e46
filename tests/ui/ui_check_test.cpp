// The UI check window: its layout, the four state lines for each outcome of
// the environment check, ui-report.json, closing a second later, the panel
// button, and the --ui-check mode of the real executable.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "ui/diagnostics_window.h"
#include "ui_diagnostics_window.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until `done` holds; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // The deadline is taken once from the steady clock, and done() is tested before it, so a
  // condition that already holds returns true even when the limit is zero.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // WaitForMoreEvents blocks until an event arrives, so the deadline is only checked again after
    // some event wakes the loop. The awaited change therefore has to come through Qt events, such
    // as timers or signals.
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// An empty subclass that gives these tests their own suite name while using WindowFixture's setup,
// including the home_ folder.
class UiCheck : public WindowFixture {};

// Builds the object a check callback returns, with the keys chrome_found, dpapi and matrix_tls.
// The cases below always pass the same value for dpapi and tls.
Json environment(bool chrome, const char* dpapi, const char* tls) {
  return Json{{"chrome_found", chrome}, {"dpapi", dpapi}, {"matrix_tls", tls}};
}

}  // namespace

TEST_F(UiCheck, LayoutAndTexts) {
  // With std::nullopt there is no report path; the third part of WindowNotShownOrTooSmallIsNotOk
  // shows that such a window writes nothing and stays open.
  ui::UiCheckWindow window(std::nullopt, [] { return environment(true, "ok", "ok"); });
  window.show();
  // One pass of the event loop lets show() and the layout take effect before any size or position
  // is measured.
  QApplication::processEvents();
  auto& form = window.form();
  EXPECT_EQ(window.windowTitle(), "Arvendo - Homologacao");
  EXPECT_EQ(window.size(), QSize(640, 390));
  EXPECT_EQ(window.minimumSize(), QSize(560, 360));
  EXPECT_EQ(form.heading->text(), "Arvendo");
  EXPECT_EQ(form.heading->font().family(), "Segoe UI");
  EXPECT_EQ(form.heading->font().pointSize(), 19);
  EXPECT_TRUE(form.heading->font().bold());
  EXPECT_EQ(form.subtitle->text(), "Homologacao");
  EXPECT_EQ(form.subtitle->palette().color(QPalette::WindowText), QColor("#826013"));
  EXPECT_EQ(form.version_label->text(), "Versao 0.2.20");
  EXPECT_EQ(form.version_label->palette().color(QPalette::WindowText), QColor("#68776e"));
  EXPECT_EQ(form.chrome_state->font().pointSize(), 11);
  EXPECT_EQ(form.heading->palette().color(QPalette::Window), QColor("#f6f8f7"));
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor("#f6f8f7"));
  // Before start() runs, the three check lines read "Verificando" and Coleta already has its fixed
  // text.
  EXPECT_EQ(window.states(), (Json{{"Chrome", "Verificando"},
                                   {"Protecao Windows", "Verificando"},
                                   {"Matriz", "Verificando"},
                                   {"Coleta", "Integracao em desenvolvimento"}}));
  QStringList tenants;
  for (int i = 0; i < form.tenant->count(); ++i) tenants << form.tenant->itemText(i);
  EXPECT_EQ(tenants, (QStringList{"Vorelia", "QSD", "Arvendo 3"}));
  EXPECT_EQ(form.tenant->currentText(), "Vorelia");
  EXPECT_FALSE(form.tenant->isEditable());
  EXPECT_EQ(form.panel_button->text(), "Painel do contratante");

  // Maps the widget's origin into window coordinates, so positions compare the same however deeply
  // the widget is nested.
  auto at = [&](QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
  EXPECT_EQ(at(form.heading).topLeft(), QPoint(24, 24));
  // QRect::bottom() is top + height - 1, so the empty gap is top - bottom - 1. For example, a
  // subtitle top of 60 under a heading bottom of 55 gives 4.
  EXPECT_EQ(at(form.subtitle).top() - at(form.heading).bottom() - 1, 4);
  EXPECT_EQ(at(form.chrome_name).top() - at(form.subtitle).bottom() - 1, 20 + 5);
  EXPECT_EQ(at(form.protection_name).top() - at(form.chrome_name).bottom() - 1, 10);
  EXPECT_EQ(at(form.tenant).top() - at(form.collection_name).bottom() - 1, 5 + 24);
  EXPECT_EQ(at(form.panel_button).left() - at(form.tenant).right() - 1, 10);
  EXPECT_EQ(at(form.version_label).left(), 24);
  // The same arithmetic gives the bottom margin: the window height minus the label's bottom minus
  // one.
  EXPECT_EQ(window.height() - at(form.version_label).bottom() - 1, 24);
  // The state texts line up in a column after names 20 characters wide.
  EXPECT_GE(at(form.chrome_state).left() - 24, form.chrome_name->fontMetrics().averageCharWidth() * 20);
  EXPECT_EQ(at(form.chrome_state).left(), at(form.collection_state).left());
}

TEST_F(UiCheck, StateLinesAndReportForEachOutcome) {
  struct Case {
    std::function<Json()> check;
    std::vector<std::string> lines;
  };
  // The throwing case shows that a failed check leaves the first two lines at "Verificando" and
  // sets Matriz to "Verificacao nao concluida", while the report's ok field still reads true.
  for (const Case& c : std::vector<Case>{
           {[] { return environment(true, "ok", "ok"); }, {"Disponivel", "Validada", "HTTPS conectado"}},
           {[] { return environment(false, "failed", "failed"); }, {"Nao encontrado", "Nao validada", "Sem conexao"}},
           {[] { return environment(true, "not_tested", "not_tested"); }, {"Disponivel", "Nao validada", "Sem conexao"}},
           {[]() -> Json { throw ProtocolError("Resposta sem HTTP."); },
            {"Verificando", "Verificando", "Verificacao nao concluida"}},
       }) {
    // The name comes from the line count and the first expected line. For the throwing case that
    // gives "report-3Verificando.json".
    fs::path report = home_ / ("report-" + std::to_string(c.lines.size()) + c.lines[0] + ".json");
    ui::UiCheckWindow window(report, c.check);
    window.show();
    window.start();
    // The check runs asynchronously, so the test waits on reported() through the event loop
    // instead of reading the file at once.
    ASSERT_TRUE(wait_until([&] { return window.reported(); }));
    // value_or(Json()) turns a missing or unreadable file into null, so the comparison fails
    // instead of throwing.
    Json written = read_json_file(report).value_or(Json());
    // The window is shown at its default 640x390, which is the size the report records, and so ok
    // is true.
    Json expected{{"version", "0.2.20"},
                  {"ok", true},
                  {"window_title", "Arvendo - Homologacao"},
                  {"width", 640},
                  {"height", 390},
                  {"states",
                   {{"Chrome", c.lines[0]},
                    {"Protecao Windows", c.lines[1]},
                    {"Matriz", c.lines[2]},
                    {"Coleta", "Integracao em desenvolvimento"}}},
                  {"production_collection", false}};
    EXPECT_EQ(written, expected);
    // The file's bytes must equal the pretty dump, so both key order and indentation are fixed,
    // not only the parsed content.
    EXPECT_EQ(dump_json(written, JSON_PRETTY_UTF8), read_file(report).value_or("")) << "indented by 2";
    EXPECT_TRUE(window.ok());
    // It stays while the report is written and closes itself a second later.
    EXPECT_TRUE(window.isVisible());
    // The default 30-second limit of wait_until covers the one-second delay before the window
    // closes itself.
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }));
  }
}

TEST_F(UiCheck, WindowNotShownOrTooSmallIsNotOk) {
  fs::path report = home_ / "hidden.json";
  ui::UiCheckWindow hidden(report, [] { return environment(true, "ok", "ok"); });
  // This window is never shown, so ok ends up false even though every check succeeds.
  hidden.start();
  ASSERT_TRUE(wait_until([&] { return hidden.reported(); }));
  EXPECT_FALSE(hidden.ok());
  EXPECT_EQ(read_json_file(report).value_or(Json())["ok"], false);

  fs::path small = home_ / "small.json";
  ui::UiCheckWindow shrunk(small, [] { return environment(true, "ok", "ok"); });
  // Lowering the minimum to 100x100 lets resize() go below 640x390. The report then records a
  // width of 500 and ok is false.
  shrunk.setMinimumSize(100, 100);  // a window the system shows smaller than asked
  shrunk.resize(500, 300);
  shrunk.show();
  shrunk.start();
  ASSERT_TRUE(wait_until([&] { return shrunk.reported(); }));
  EXPECT_FALSE(shrunk.ok());
  EXPECT_EQ(read_json_file(small).value_or(Json())["width"], 500);

  // Without a report file nothing is written and the window stays open.
  ui::UiCheckWindow open(std::nullopt, [] { return environment(true, "ok", "ok"); });
  open.show();
  open.start();
  // Without a report path reported() never turns true, so the wait is on the Chrome line changing
  // instead.
  ASSERT_TRUE(wait_until([&] { return open.states()["Chrome"] == "Disponivel"; }));
  EXPECT_FALSE(open.ok());
  EXPECT_FALSE(open.reported());
  EXPECT_TRUE(open.isVisible());
}

TEST_F(UiCheck, PanelOpensTheChosenTenantsPageInChrome) {
  // Chrome is the stand-in that records its arguments: the count, then each.
  fs::path arguments = home_ / "chrome-args.txt";
  set_environment("ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(arguments));
  set_environment("ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS);
  set_environment("ARVENDO_MATRIX_ORIGIN", "https://127.0.0.1:9");
  ui::UiCheckWindow window(std::nullopt, [] { return environment(true, "ok", "ok"); });
  // Index 2 is "Arvendo 3", the third item in the tenant list checked in LayoutAndTexts. That
  // choice gives the path /arvendo3-faturas/ under the origin set above.
  window.form().tenant->setCurrentIndex(2);
  window.form().panel_button->click();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Plain sleeping is enough here: the recording program runs detached and needs no Qt events.
  // Because it writes its file by a rename, the file's existence means its content is complete.
  while (!fs::exists(arguments) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);  // the detached stand-in writes its file in one rename
  // The leading "1" is the argument count, so the URL is the only argument Chrome received.
  EXPECT_EQ(read_file(arguments), "1\nhttps://127.0.0.1:9/arvendo3-faturas/\n");
  unset_environment("ARVENDO_MATRIX_ORIGIN");
  unset_environment("ARVENDO_RECORD_ARGUMENTS_TO");
  // panel_path needs no environment. Vorelia maps to plain /faturas/, while QSD gets a prefixed
  // path.
  EXPECT_EQ(ui::panel_path("Vorelia"), "/faturas/");
  EXPECT_EQ(ui::panel_path("QSD"), "/qsd-faturas/");
}

TEST_F(UiCheck, CommandLineModeAgainstTheMatrix) {
  MatrixSim sim;
  sim.use_as_matrix();
  // Each run prepends the executable and points LOCALAPPDATA, HOME and the key folder into the
  // test home, so the child's files stay inside the fixture's folder. Each run is limited to 120
  // seconds.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ARVENDO_EXE);
    return run_and_capture(args,
                           {{"LOCALAPPDATA", utf8_from_path(home_)},
                            {"HOME", utf8_from_path(home_)},
                            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                            {"ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS},
                            {"QT_QPA_PLATFORM", ARVENDO_TEST_QPA_PLATFORM}},
                           120s);
  };
  fs::path folder = home_ / "ui-check";
  // The report folder does not exist yet; this run creates it and writes ui-report.json into it.
  auto result = run({"--diagnostic", "--ui-check", "--report-dir", utf8_from_path(folder)});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  Json report = read_json_file(folder / "ui-report.json").value_or(Json());
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["states"], (Json{{"Chrome", "Disponivel"},
                                    {"Protecao Windows", "Validada"},
                                    {"Matriz", "HTTPS conectado"},
                                    {"Coleta", "Integracao em desenvolvimento"}}));
  // Only ui-report.json is expected in the folder, not report.json.
  EXPECT_FALSE(fs::exists(folder / "report.json")) << "only the UI check ran";

  // An existing report folder is a failure and nothing is written.
  auto again = run({"--ui-check", "--report-dir", utf8_from_path(folder)});
  EXPECT_EQ(again.exit_code, 1);
  // The folder still holds exactly one entry, the ui-report.json from the first run, so the
  // refused run added nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
