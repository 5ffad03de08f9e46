// The main window without a matrix: layout and texts, the busy rule, every UI
// event kind, sorting, closing and the local-copy folder.
#include <QAbstractButton>
#include <QGridLayout>
#include <QHeaderView>
#include <QStyle>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "common/event.h"
#include "common/text.h"
#include "platform/system_info.h"
#include "scheduling/schedules.h"
#include "ui/stepping_progress_bar.h"
#include "ui_main_window.h"
#include "window_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class MainWindowTest : public WindowFixture {
 protected:
  // Shown at its initial size, so that geometry is laid out.
  ui::MainWindow& shown_window() {
    auto& window = make_window();
    window.show();
    QApplication::processEvents();
    return window;
  }
  QRect in_window(QWidget* widget) const {
    return QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
  }
  std::vector<std::string> texts(const std::vector<QWidget*>& widgets) const {
    std::vector<std::string> result;
    for (QWidget* widget : widgets) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget))
        result.push_back(button->text().toStdString());
      else
        result.push_back(widget->objectName().toStdString());
    }
    return result;
  }
  Json rows_event() const {
    return Json::array({
        {{"job_id", "job-b"}, {"uc", "200"}, {"holder", "beatriz"}, {"mode", "historico"}, {"competence", "2024-05"}},
        {{"job_id", "job-a"}, {"uc", "100"}, {"holder", {{"name", "Ana"}, {"document", "123"}}},
         {"mode", "segunda-via"}},
        {{"job_id", "job-c"}, {"uc", "300"}, {"holder", "Caio"}, {"mode", "segunda-via"}, {"competence", "2024-04"}},
    });
  }
};

const std::vector<std::string> BUSY_CONTROLS = {
    "Salvar copia local",    "Escolher pasta",      "Entrar",
    "Atualizar fila",        "Abrir painel do contratante", "Atualizar aplicativo",
    "Coletar no meu Chrome", "Lote no meu Chrome",  "Configurar Chrome",
    "Importar PDF manualmente (selecionada)", "Importar pasta de PDFs", "Agendar lote",
    "Perfil isolado (legado)", "Lote isolado (legado)", "Sair da conta"};

}  // namespace

TEST_F(MainWindowTest, LayoutAndTexts) {
  auto& window = shown_window();
  auto& form = window.form();
  EXPECT_EQ(window.windowTitle(), "Arvendo 0.2.20");
  EXPECT_EQ(window.size(), QSize(960, 650));
  EXPECT_EQ(window.minimumSize(), QSize(720, 480));
  // The native look where Qt offers it (Windows), Fusion elsewhere.
  EXPECT_EQ(QApplication::style()->name().toLower(), system_name() == "Windows" ? "windowsvista" : "fusion");

  EXPECT_EQ(form.heading->text(), "Arvendo");
  EXPECT_EQ(form.heading->font().family(), "Segoe UI");
  EXPECT_EQ(form.heading->font().pointSize(), 20);
  EXPECT_TRUE(form.heading->font().bold());
  EXPECT_EQ(window.status_text(), "Verificando atualizacao e acesso a matriz.");
  EXPECT_TRUE(form.status_line->wordWrap());
  EXPECT_EQ(form.status_line->maximumWidth(), 850);
  EXPECT_EQ(form.local_path->text(), "Pasta nao selecionada");
  EXPECT_EQ(form.local_path->maximumWidth(), 430);
  // Short texts stay on one line; longer ones wrap at the label's width.
  EXPECT_LT(form.local_path->height(), 2 * form.local_path->fontMetrics().height());
  window.set_status(std::string(300, 'x') + " " + std::string(300, 'y'));
  QApplication::processEvents();
  EXPECT_LE(form.status_line->width(), 850);
  EXPECT_GE(form.status_line->height(), 2 * form.status_line->fontMetrics().height());
  window.set_status("Verificando atualizacao e acesso a matriz.");
  QApplication::processEvents();
  EXPECT_FALSE(form.local_copy->isChecked());
  EXPECT_EQ(form.version_label->text(), "Versao 0.2.20");

  // The frame's padding of 18.
  QRect heading = in_window(form.heading);
  EXPECT_EQ(heading.left(), 18);
  EXPECT_EQ(heading.top(), 18);

  // From the top: heading, status (10 above and below), progress, toolbar
  // (8 above and below), local-copy line, table (12 above and below), bottom line.
  std::vector<QWidget*> stack = {form.heading, form.status_line, form.progress, form.toolbar,
                                 form.local_copy_line, form.queue, form.bottom_line};
  for (size_t i = 1; i < stack.size(); ++i)
    EXPECT_LT(in_window(stack[i - 1]).bottom(), in_window(stack[i]).top()) << i;
  EXPECT_EQ(in_window(form.status_line).top() - in_window(form.heading).bottom() - 1, 10);
  EXPECT_EQ(in_window(form.progress).top() - in_window(form.status_line).bottom() - 1, 10);
  EXPECT_EQ(in_window(form.toolbar).top() - in_window(form.progress).bottom() - 1, 8);
  EXPECT_EQ(in_window(form.local_copy_line).top() - in_window(form.toolbar).bottom() - 1, 8);
  EXPECT_EQ(in_window(form.queue).top() - in_window(form.local_copy_line).bottom() - 1, 12);
  EXPECT_EQ(in_window(form.bottom_line).top() - in_window(form.queue).bottom() - 1, 12);
  EXPECT_EQ(window.height() - in_window(form.bottom_line).bottom() - 1, 18);
  for (QWidget* stretched : std::vector<QWidget*>{form.progress, form.toolbar, form.local_copy_line, form.queue, form.bottom_line}) {
    EXPECT_EQ(in_window(stretched).left(), 18) << stretched->objectName().toStdString();
    EXPECT_EQ(in_window(stretched).width(), 960 - 36) << stretched->objectName().toStdString();
  }

  // The toolbar grid: three columns of equal weight, cells padded 4 and 3.
  struct Cell {
    QWidget* control;
    std::string text;
    int row, column, span;
  };
  QGridLayout* grid = form.toolbar_grid;
  for (const Cell& cell : std::vector<Cell>{{form.tenant, "", 0, 0, 1},
                                            {form.login_button, "Entrar", 0, 1, 1},
                                            {form.refresh_button, "Atualizar fila", 0, 2, 1},
                                            {form.panel_button, "Abrir painel do contratante", 1, 0, 2},
                                            {form.upgrade_button, "Atualizar aplicativo", 1, 2, 1},
                                            {form.chrome_job_button, "Coletar no meu Chrome", 2, 0, 1},
                                            {form.chrome_batch_button, "Lote no meu Chrome", 2, 1, 1},
                                            {form.setup_chrome_button, "Configurar Chrome", 2, 2, 1},
                                            {form.assisted_button, "Importar PDF manualmente (selecionada)", 3, 0, 2},
                                            {form.import_folder_button, "Importar pasta de PDFs", 3, 2, 1},
                                            {form.schedule_button, "Agendar lote", 4, 0, 1}}) {
    int row = -1, column = -1, row_span = 0, column_span = 0;
    grid->getItemPosition(grid->indexOf(cell.control), &row, &column, &row_span, &column_span);
    EXPECT_EQ(std::make_tuple(row, column, row_span, column_span), std::make_tuple(cell.row, cell.column, 1, cell.span))
        << cell.text;
    if (auto* button = qobject_cast<QPushButton*>(cell.control)) {
      EXPECT_EQ(button->text().toStdString(), cell.text);
    }
  }
  EXPECT_EQ(grid->count(), 11);
  for (int column = 0; column < 3; ++column) EXPECT_EQ(grid->columnStretch(column), 1);
  EXPECT_EQ(grid->contentsMargins(), QMargins(4, 3, 4, 3));
  EXPECT_EQ(grid->horizontalSpacing(), 8);
  EXPECT_EQ(grid->verticalSpacing(), 6);
  // Cells stretch east-west: a spanning button covers both columns and the gap.
  EXPECT_EQ(in_window(form.panel_button).left(), in_window(form.chrome_job_button).left());
  EXPECT_EQ(in_window(form.panel_button).right(), in_window(form.chrome_batch_button).right());
  EXPECT_EQ(in_window(form.tenant).width(), in_window(form.chrome_job_button).width());
  EXPECT_EQ(form.tenant->minimumContentsLength(), 15);
  EXPECT_FALSE(form.tenant->isEditable());
  EXPECT_EQ(form.tenant->count(), 0);

  // Local-copy line: check box, path label 8 pixels further, "Escolher pasta" at the right.
  EXPECT_EQ(form.local_copy->text(), "Salvar copia local");
  EXPECT_EQ(in_window(form.local_copy).left(), 18);
  EXPECT_EQ(in_window(form.local_path).left() - in_window(form.local_copy).right() - 1, 8);
  EXPECT_EQ(in_window(form.choose_folder_button).right(), 960 - 18 - 1);

  // The queue table.
  QTreeWidget* queue = form.queue;
  QStringList headings;
  for (int c = 0; c < queue->columnCount(); ++c) headings << queue->headerItem()->text(c);
  EXPECT_EQ(headings, (QStringList{"UC", "Titular", "Modo", "Referencia"}));
  EXPECT_EQ(queue->columnWidth(0), 155);
  EXPECT_EQ(queue->columnWidth(1), 280);
  EXPECT_EQ(queue->columnWidth(2), 120);
  EXPECT_GE(queue->columnWidth(3), 100);
  EXPECT_EQ(queue->header()->minimumSectionSize(), 80);
  EXPECT_EQ(queue->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(queue->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(queue->rootIsDecorated());

  // Bottom line: three buttons 4 pixels apart each side, "Parar" with 8, the version at the right.
  std::vector<QPushButton*> bottom = {form.isolated_job_button, form.isolated_batch_button, form.logout_button,
                                      form.stop_button};
  EXPECT_EQ(texts({bottom.begin(), bottom.end()}),
            (std::vector<std::string>{"Perfil isolado (legado)", "Lote isolado (legado)", "Sair da conta", "Parar"}));
  EXPECT_EQ(in_window(form.isolated_job_button).left(), 18 + 4);
  EXPECT_EQ(in_window(form.isolated_batch_button).left() - in_window(form.isolated_job_button).right() - 1, 8);
  EXPECT_EQ(in_window(form.logout_button).left() - in_window(form.isolated_batch_button).right() - 1, 8);
  EXPECT_EQ(in_window(form.stop_button).left() - in_window(form.logout_button).right() - 1, 12);
  EXPECT_EQ(in_window(form.version_label).right(), 960 - 18 - 1);

  EXPECT_EQ(texts(window.busy_controls), BUSY_CONTROLS);
}

TEST_F(MainWindowTest, StartsBusyAndRefusesASecondTaskUntilDone) {
  Event release;
  int extra_runs = 0;
  ui::MainWindowOptions options;
  options.startup = [&] { release.wait_for(60s); };
  auto& window = make_window(options);
  window.start();
  EXPECT_TRUE(window.model.busy);
  EXPECT_EQ(window.status_text(), "Verificando atualizacao e acesso a matriz.");
  for (QWidget* control : window.busy_controls) EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  EXPECT_TRUE(window.form().stop_button->isEnabled());
  auto* progress = window.form().progress;
  EXPECT_TRUE(progress->moving());
  // It moves one step per timer tick: process timers until it has moved.
  int before = progress->position();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (progress->position() == before && std::chrono::steady_clock::now() < deadline)
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_NE(progress->position(), before);

  EXPECT_FALSE(window.submit([&] { ++extra_runs; }));
  EXPECT_EQ(window.status_text(), "Operacao em andamento. Aguarde a conclusao antes de atualizar o aplicativo.");
  window.button("Atualizar fila")->click();  // disabled: nothing happens
  release.set();
  run_until_idle();
  EXPECT_EQ(extra_runs, 0);
  EXPECT_FALSE(window.model.busy);
  for (QWidget* control : window.busy_controls) EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  EXPECT_FALSE(window.tenant_combo()->isEnabled()) << "no tenants: the combo box stays disabled";
  EXPECT_FALSE(progress->moving());
  // A task that returned leaves the status as its last status event set it.
  EXPECT_EQ(window.status_text(), "Operacao em andamento. Aguarde a conclusao antes de atualizar o aplicativo.");
  window.put(ui::StatusEvent{"Pronto para outra tarefa."});
  EXPECT_TRUE(window.submit([&] { ++extra_runs; }));
  run_until_idle();
  EXPECT_EQ(extra_runs, 1);
  EXPECT_EQ(window.status_text(), "Pronto para outra tarefa.");
}

TEST_F(MainWindowTest, EveryEventKindChangesWhatTheWindowShows) {
  auto& window = make_window();
  window.handle(ui::StatusEvent{"Primeiro texto."});
  EXPECT_EQ(window.status_text(), "Primeiro texto.");

  fs::path folder = home_ / "copias";
  window.handle(ui::Access{{"QSD", "VORELIA"}, "VORELIA", utf8_from_path(folder)});
  EXPECT_EQ(window.model.choices, (std::vector<std::string>{"QSD", "VORELIA"}));
  EXPECT_EQ(combo_items(), (std::vector<std::string>{"QSD", "VORELIA"}));
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_TRUE(window.local_copy()->isChecked());
  EXPECT_EQ(window.local_path()->text().toStdString(), utf8_from_path(folder));
  EXPECT_FALSE(window.tenant_combo()->isEnabled()) << "access leaves the enabled state alone";
  window.handle(ui::Access{{"QSD"}, "QSD", ""});
  EXPECT_FALSE(window.local_copy()->isChecked());
  EXPECT_EQ(window.local_path()->text(), "Pasta nao selecionada");

  window.handle(ui::RowsEvent{rows_event()});
  EXPECT_EQ(table(), (std::vector<std::vector<std::string>>{{"200", "beatriz", "historico", "2024-05"},
                                                            {"100", "Ana", "segunda-via", ""},
                                                            {"300", "Caio", "segunda-via", "2024-04"}}));
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"job-b", "job-a", "job-c"}));
  // A job listed twice keeps one row, and the rows after it still come in.
  window.handle(
      ui::RowsEvent{Json::array({{{"job_id", "x"}, {"uc", "1"}}, {{"job_id", "x"}, {"uc", "2"}}, {{"job_id", "y"}, {"uc", "3"}}})});
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(table()[0][0], "1");

  window.handle(ui::SignedOutEvent{});
  EXPECT_TRUE(window.model.choices.empty());
  EXPECT_EQ(window.tenant_combo()->count(), 0);
  EXPECT_EQ(window.tenant_text(), "");
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(window.status_text(), "Sessao encerrada. Entre para acessar seu contratante.");

  // Rows that arrive while a stop is pending are dropped.
  window.model.stop_requested = true;
  window.handle(ui::RowsEvent{rows_event()});
  EXPECT_TRUE(table().empty());
  window.model.stop_requested = false;
  window.model.stopping = true;
  window.handle(ui::RowsEvent{rows_event()});
  EXPECT_TRUE(table().empty());
  window.model.stopping = false;

  // The pairs the batch supervisor, the Chrome bridge and the assisted
  // collector put on the same queue arrive as their typed events, in the order
  // they were put among the window's own; a kind the window does not show is
  // taken off the queue and ignored.
  window.events->put(UiEvent{"access", ui::Access{{"QSD", "VORELIA"}, "QSD", ""}});
  window.events->put(UiEvent{"rows", rows_event()});
  window.put(ui::StatusEvent{"Do proprio aplicativo."});
  window.events->put(UiEvent{"status", std::string("Do lote.")});
  window.events->put(UiEvent{"no_such_kind", std::string("v")});
  window.events->put(UiEvent{"chrome_status", std::string("Extensao conectada.")});
  std::vector<std::string> statuses;
  window.watch = [&](const ui::WindowEvent& event) {
    if (auto* status = std::get_if<ui::StatusEvent>(&event)) statuses.push_back(status->text);
  };
  window.poll();
  EXPECT_EQ(statuses, (std::vector<std::string>{"Do proprio aplicativo.", "Do lote.", "Extensao conectada."}));
  EXPECT_EQ(window.status_text(), "Extensao conectada.");
  EXPECT_EQ(window.tenant_text(), "QSD");
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"job-b", "job-a", "job-c"}));
  EXPECT_TRUE(window.events->empty());
  EXPECT_TRUE(window.poll_active());
}

// Each kind another part puts becomes one typed event; the window's own go
// whole; a value of another type than its kind's is refused, not guessed at.
TEST(WindowEvents, QueuedPairsBecomeTypedEvents) {
  auto commands = std::make_shared<CommandQueue>();
  struct Case {
    UiEvent pair;
    std::optional<size_t> index;  // the alternative; nothing: not the window's
  };
  const std::vector<Case> cases = {
      {{"status", std::string("s")}, ui::WindowEvent(ui::StatusEvent{}).index()},
      {{"chrome_status", std::string("s")}, ui::WindowEvent(ui::StatusEvent{}).index()},
      {{"access", ui::Access{}}, ui::WindowEvent(ui::Access{}).index()},
      {{"rows", Json::array()}, ui::WindowEvent(ui::RowsEvent{}).index()},
      {{"assisted", ui::AssistedRequest{Lease{}, commands}}, ui::WindowEvent(ui::AssistedRequest{}).index()},
      {{"assisted_error", std::string("e")}, ui::WindowEvent(ui::AssistedErrorEvent{}).index()},
      {{"assisted_close", {}}, ui::WindowEvent(ui::AssistedCloseEvent{}).index()},
      {ui::queued(ui::TaskDone{}), ui::WindowEvent(ui::TaskDone{}).index()},
      {ui::queued(ui::CloseWindowEvent{}), ui::WindowEvent(ui::CloseWindowEvent{}).index()},
      {{"close", {}}, std::nullopt},  // only the window closes itself
      {{"done", std::exception_ptr()}, std::nullopt},
      {{"folder_preview", std::string("v")}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ui::WindowEvent> event = ui::window_event(c.pair);
    ASSERT_EQ(event.has_value(), c.index.has_value()) << c.pair.kind;
    if (event) {
      EXPECT_EQ(event->index(), *c.index) << c.pair.kind;
    }
  }
  auto status = ui::window_event(UiEvent{"status", std::string("Lote finalizado.")});
  EXPECT_EQ(std::get<ui::StatusEvent>(*status).text, "Lote finalizado.");

  for (const UiEvent& wrong : {UiEvent{"status", Json("s")}, UiEvent{"rows", std::string("[]")},
                               UiEvent{"access", Json::array()}, UiEvent{"assisted", std::string("v")},
                               UiEvent{"window", std::string("v")}})
    EXPECT_THROW(ui::window_event(wrong), std::bad_any_cast) << wrong.kind;
}

TEST_F(MainWindowTest, DoneShowsFailuresByFamilyAndSetsTheComboBox) {
  auto& window = make_window();
  struct Case {
    std::function<void()> task;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {[] { throw MatrixUnavailable("Matriz indisponivel no momento."); }, "Matriz indisponivel no momento."},
           {[] { throw ProtocolError("Resposta da matriz invalida."); }, "Resposta da matriz invalida."},
           {[] { throw AccessDenied("Login expirado."); }, "Login expirado."},
           {[] {
              throw fs::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device));
            },
            "Operacao nao concluida. Confira a conexao com a matriz."},
           {[] { throw std::runtime_error("internal detail"); },
            "Operacao nao concluida. Confira a conexao com a matriz."},
       }) {
    window.set_status("antes");
    ASSERT_TRUE(window.submit(c.task));
    run_until_idle();
    EXPECT_EQ(window.status_text(), c.status);
  }

  // The combo box after a task: the runtime's tenant, selectable only with two or more choices.
  window.handle(ui::Access{{"VORELIA"}, "VORELIA", ""});
  window.submit([] {});
  run_until_idle();
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_FALSE(window.tenant_combo()->isEnabled());
  window.handle(ui::Access{{"QSD", "VORELIA"}, "VORELIA", ""});
  window.tenant_combo()->setCurrentIndex(0);  // as if the user had picked QSD and the switch failed
  window.submit([] { throw AccessDenied("Troca de contratante nao autorizada pela matriz."); });
  run_until_idle();
  EXPECT_EQ(window.tenant_text(), "VORELIA");
  EXPECT_TRUE(window.tenant_combo()->isEnabled());
  EXPECT_FALSE(window.tenant_combo()->isEditable());
}

TEST_F(MainWindowTest, PickingTheCurrentTenantDoesNothing) {
  auto& window = make_window();
  window.handle(ui::Access{{"VORELIA", "QSD"}, "VORELIA", ""});
  window.handle(ui::RowsEvent{Json::array({{{"job_id", "j1"}, {"uc", "1"}}})});
  window.tenant_combo()->setEnabled(true);
  emit window.tenant_combo()->activated(0);  // VORELIA, the runtime's tenant
  EXPECT_FALSE(window.model.busy);
  EXPECT_EQ(window.row_ids(), std::vector<std::string>{"j1"});
}

TEST_F(MainWindowTest, SortTogglesPerColumnIgnoringCase) {
  auto& window = make_window();
  window.handle(ui::RowsEvent{Json::array({{{"job_id", "1"}, {"uc", "30"}, {"holder", "bruno"}, {"mode", "m"}},
                                                   {{"job_id", "2"}, {"uc", "10"}, {"holder", "Ana"}, {"mode", "m"}},
                                                   {{"job_id", "3"}, {"uc", "20"}, {"holder", "carla"}, {"mode", "m"}},
                                                   {{"job_id", "4"}, {"uc", "40"}, {"holder", "ANA"}, {"mode", "m"}}})});
  window.queue()->topLevelItem(2)->setSelected(true);  // job 3
  QHeaderView* header = window.queue()->header();
  auto click = [&](int column) { emit header->sectionClicked(column); };

  click(1);  // Titular ascending: equal keys keep their order
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"2", "4", "1", "3"}));
  click(1);  // descending, equal keys still in their present order
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"3", "1", "2", "4"}));
  click(0);  // another column starts ascending
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"2", "3", "1", "4"}));
  click(1);  // Titular goes on from where it was: ascending again
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"2", "4", "1", "3"}));
  EXPECT_EQ(window.selected_job(), "3") << "sorting keeps the selection";
  click(2);  // all equal: order unchanged
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"2", "4", "1", "3"}));

  // A later rows event refills in the matrix's order, and the flags stay.
  window.handle(ui::RowsEvent{Json::array({{{"job_id", "9"}, {"holder", "z"}}, {{"job_id", "8"}, {"holder", "a"}}})});
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"9", "8"}));
  click(1);
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"9", "8"})) << "Titular's next sort is descending";
}

TEST_F(MainWindowTest, FullCaseFoldingOrdersTheKeys) {
  auto& window = make_window();
  // "STRASSE" and "straße" fold to the same key; "Strasse" < "Strat".
  window.handle(ui::RowsEvent{Json::array({{{"job_id", "1"}, {"holder", "Strat"}},
                                                   {{"job_id", "2"}, {"holder", "stra\xc3\x9f" "e"}},
                                                   {{"job_id", "3"}, {"holder", "STRASSE"}}})});
  window.sort(1);
  EXPECT_EQ(window.row_ids(), (std::vector<std::string>{"2", "3", "1"}));
}

TEST_F(MainWindowTest, CloseEventEndsThePollAndLeavesLaterEvents) {
  ui::MainWindowOptions options;
  options.startup = [] {};
  auto& window = make_window(options);
  window.show();
  window.start();
  run_until_idle();
  window.put(ui::StatusEvent{"antes"});
  window.put(ui::CloseWindowEvent{});
  window.put(ui::StatusEvent{"depois"});
  window.model.busy = true;  // as when the update task puts close before its done
  window.poll();
  EXPECT_EQ(window.status_text(), "antes");
  EXPECT_FALSE(window.poll_active());
  EXPECT_FALSE(window.isVisible()) << "not busy any more: the window closed";
  EXPECT_FALSE(window.model.busy);
  EXPECT_EQ(window.events->size(), 1u);
  window.poll();  // a stray timer after closing does nothing
  EXPECT_EQ(window.events->size(), 1u);
}

// The update task puts "close" and goes on to its end; the program destroys
// the window once its event loop returns. The window joins its worker before
// any of its state goes, so whatever the task still reads or writes (the
// update state, the event queue) is alive. The watch is the window's options:
// if they went while the task still ran, the worker outlived the window's state.
TEST_F(MainWindowTest, AWindowClosedWhileItsTaskRunsJoinsTheWorkerBeforeItsStateGoes) {
  struct Watch {
    Event options_gone;
    std::atomic<bool> task_running{false};
    std::atomic<bool> outlived{false};
  };
  struct OptionsToken {
    explicit OptionsToken(std::shared_ptr<Watch> watch) : watch(std::move(watch)) {}
    OptionsToken(const OptionsToken&) = delete;
    std::shared_ptr<Watch> watch;
    ~OptionsToken() {
      watch->outlived = watch->task_running.load();
      watch->options_gone.set();
    }
  };
  auto watch = std::make_shared<Watch>();
  {
    ui::MainWindowOptions options;
    // The only owner of the token is the window's copy of its options.
    options.clock = [token = std::make_shared<OptionsToken>(watch)] { return utc_now(); };
    make_window(std::move(options));
  }
  auto& window = *window_;
  window.show();
  Event entered;
  std::atomic<bool> update_kept{false};
  ASSERT_TRUE(window.submit([&window, watch, &entered, &update_kept] {
    watch->task_running = true;
    window.put(ui::CloseWindowEvent{});
    entered.set();
    // A window that let its state go first would end this wait at once. A
    // sound one joins the worker first, so the wait runs out, and the test
    // passes either way it is timed.
    watch->options_gone.wait_for(2s);
    window.set_update(release(true));
    std::optional<VerifiedRelease> known = window.update();
    update_kept = known && known->update_required;
    window.put(ui::StatusEvent{"Nova versao iniciada."});
    watch->task_running = false;
  }));
  ASSERT_TRUE(entered.wait_for(60s));
  window.poll();  // the close event: the window closes while the task still runs
  EXPECT_FALSE(window.isVisible());
  window_.reset();
  EXPECT_TRUE(watch->options_gone.is_set());
  EXPECT_TRUE(update_kept.load());
  EXPECT_FALSE(watch->outlived.load()) << "the window's state went while its worker still ran a task";
}

TEST_F(MainWindowTest, ClosingDuringATaskStopsItAndKeepsTheWindow) {
  auto& window = make_window();
  window.show();
  Event release;
  ASSERT_TRUE(window.submit([&] { release.wait_for(60s); }));
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(boxes_, std::vector<std::string>{"info:Coleta:Aguarde o encerramento da tarefa antes de fechar."});
  EXPECT_TRUE(window.model.stop_requested);
  EXPECT_TRUE(window.runtime->stop->is_set());
  EXPECT_EQ(window.status_text(), "Encerrando a tentativa local com preservacao da fila e dos PDFs.");
  release.set();
  run_until_idle();  // the task's done starts the settlement, whose done ends the stop
  EXPECT_FALSE(window.model.stop_requested);
  EXPECT_FALSE(window.model.stopping);
  EXPECT_EQ(window.status_text(),
            "Lote parado. Troca de contratante liberada. 0 pendencia(s) preservada(s) no contratante de origem, sem "
            "confirmacao de envio.");
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowTest, StopCancelsTheDueScheduleOccurrence) {
  ui::MainWindowOptions options;
  options.clock = [] { return parse_iso8601("2026-01-05T05:10:00-03:00").value(); };
  auto& window = make_window(options);
  scheduling::ScheduleStore store(home_ / "Arvendo");
  store.save(Json{{"tenant", "VORELIA"}, {"enabled", true}, {"time", "05:00"}, {"days", {0}}});
  store.save(Json{{"tenant", "QSD"}, {"enabled", true}, {"time", "07:00"}, {"days", {0}}});
  window.stop();
  run_until_idle();
  EXPECT_EQ(store.load()["VORELIA"]["last_run"], "2026-01-05T05:00:00-03:00");
  EXPECT_FALSE(store.load()["QSD"].contains("last_run")) << "not due yet";
}

TEST_F(MainWindowTest, DamagedScheduleFileIsShownAtEveryCheck) {
  ui::MainWindowOptions options;
  options.schedule_interval = std::chrono::hours(1);  // the second poll comes well within it
  auto& window = make_window(options);
  write_text_file(home_ / "Arvendo" / "schedules.json", "[]");
  window.poll();
  EXPECT_EQ(window.status_text(), "Agenda nao iniciada: Agenda local invalida.");
  window.set_status("outro");
  window.poll();
  EXPECT_EQ(window.status_text(), "outro") << "at most one check per interval";
  window.check_schedules();
  EXPECT_EQ(window.status_text(), "Agenda nao iniciada: Agenda local invalida.");
}

TEST_F(MainWindowTest, LocalCopyFolder) {
  auto& window = make_window();
  fs::path folder = home_ / "copias";
  fs::create_directories(folder);

  // Ticking opens the picker; a cancelled picker leaves the box clear.
  window.local_copy()->click();
  EXPECT_EQ(picker_titles_, std::vector<std::string>{"Pasta para copias das faturas"});
  EXPECT_FALSE(window.local_copy()->isChecked());
  EXPECT_EQ(window.local_path()->text(), "Pasta nao selecionada");

  // A folder that does not exist is refused in the "Pasta local" box.
  picked_ = QString::fromStdString(utf8_from_path(home_ / "missing"));
  window.local_copy()->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"error:Pasta local:Escolha uma pasta existente neste computador."});
  EXPECT_FALSE(window.local_copy()->isChecked());
  EXPECT_EQ(window.runtime->pdf_folder, "");

  picked_ = QString::fromStdString(utf8_from_path(folder));
  window.local_copy()->click();
  EXPECT_TRUE(window.local_copy()->isChecked());
  EXPECT_EQ(window.local_path()->text().toStdString(), utf8_from_path(folder));
  EXPECT_EQ(window.runtime->pdf_folder, utf8_from_path(folder));
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "VORELIA" / "preferences.json"),
            Json({{"pdf_folder", utf8_from_path(folder)}}));

  // While busy a click changes nothing, and "Escolher pasta" is inert.
  Event release;
  window.submit([&] { release.wait_for(60s); });
  window.local_copy()->setEnabled(true);  // as if clicked just before the task began
  window.local_copy()->click();
  EXPECT_TRUE(window.local_copy()->isChecked());
  window.choose_folder();
  EXPECT_EQ(picker_titles_.size(), 3u);
  release.set();
  run_until_idle();

  // Clearing the box while idle clears the stored folder.
  window.local_copy()->click();
  EXPECT_FALSE(window.local_copy()->isChecked());
  EXPECT_EQ(window.local_path()->text(), "Pasta nao selecionada");
  EXPECT_EQ(window.runtime->pdf_folder, "");
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "VORELIA" / "preferences.json"), Json({{"pdf_folder", ""}}));

  // "Escolher pasta" alone ticks the box and shows the folder.
  window.button("Escolher pasta")->click();
  EXPECT_TRUE(window.local_copy()->isChecked());
  EXPECT_EQ(window.runtime->pdf_folder, utf8_from_path(folder));
}

TEST_F(MainWindowTest, PanelWithoutChromeSaysSo) {
  auto& window = make_window();
  window.button("Abrir painel do contratante")->click();
  run_until_idle();
  EXPECT_EQ(window.status_text(), "Chrome nao encontrado neste computador.");
}

// Each checked button reaches its own checks: signed out and with no
// verified manifest, each refuses in its own box, in the order pressed.
TEST_F(MainWindowTest, EachButtonRunsItsOwnChecks) {
  ui::MainWindowOptions options;
  options.prepare_chrome = []() -> fs::path { throw ProtocolError("Integracao indisponivel."); };
  auto& window = make_window(options);
  for (const char* text : {"Coletar no meu Chrome", "Lote no meu Chrome", "Configurar Chrome",
                           "Importar PDF manualmente (selecionada)", "Importar pasta de PDFs", "Agendar lote",
                           "Perfil isolado (legado)", "Lote isolado (legado)"})
    window.button(text)->click();
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "info:Chrome local:Entre e selecione uma tarefa do seu contratante.",
                        "info:Chrome local:Entre e selecione uma tarefa do seu contratante.",
                        "error:Integrar Chrome:Integracao indisponivel.",
                        "error:Atualizacao:Confirme a atualizacao antes de iniciar.",
                        "error:Atualizacao:Confirme a atualizacao antes de importar.",
                        "info:Agendamento:Entre no contratante antes de configurar a agenda.",
                        "error:Atualizacao:Confirme a atualizacao antes de iniciar consultas.",
                        "error:Atualizacao:Confirme a atualizacao antes de iniciar consultas.",
                    }));
  EXPECT_FALSE(window.model.busy);
}

// The schedule check can start a batch while the folder picker is open (the
// picker runs its own event loop); the batch may switch tenants, so the folder
// chosen for the tenant of the press is refused rather than stored under
// whatever tenant the worker has by then.
TEST_F(MainWindowTest, FolderChosenWhileABatchStartedIsNotStored) {
  auto& window = make_window();
  fs::path folder = home_ / "copias";
  fs::create_directories(folder);
  Event release;
  window.pick_folder = [&](const QString&) -> std::optional<QString> {
    EXPECT_TRUE(window.submit([&] { release.wait_for(60s); }));  // as the schedule check would
    return QString::fromStdString(utf8_from_path(folder));
  };
  for (bool by_check_box : {false, true}) {
    boxes_.clear();
    if (by_check_box)
      window.local_copy()->click();
    else
      window.button("Escolher pasta")->click();
    EXPECT_EQ(window.runtime->pdf_folder, "");
    EXPECT_FALSE(fs::exists(home_ / "Arvendo" / "VORELIA" / "preferences.json"));
    EXPECT_FALSE(window.local_copy()->isChecked());
    EXPECT_EQ(window.local_path()->text(), "Pasta nao selecionada");
    EXPECT_EQ(boxes_, std::vector<std::string>{std::string("error:Pasta local:") + ui::FOLDER_DURING_TASK_TEXT});
    release.set();
    run_until_idle();
    release.clear();
  }
}

// A handler that fails must not pass unnoticed: the status line says so and
// the poll goes on with the next event. So does a pair whose value is not of
// its kind.
TEST_F(MainWindowTest, AFailingEventHandlerShowsAStatusText) {
  auto& window = make_window();
  window.watch = [](const ui::WindowEvent& event) {
    if (std::holds_alternative<ui::AssistedCloseEvent>(event)) throw ProtocolError("Pedido assistido invalido.");
  };
  window.put(ui::AssistedCloseEvent{});
  window.poll();
  EXPECT_EQ(window.status_text(), "Pedido assistido invalido.");
  window.events->put(UiEvent{"rows", std::string("not a list")});
  window.poll();
  EXPECT_EQ(window.status_text(), ui::TASK_FAILED_TEXT);
  window.put(ui::StatusEvent{"depois"});
  window.poll();
  EXPECT_EQ(window.status_text(), "depois");
  EXPECT_TRUE(window.events->empty());
}
