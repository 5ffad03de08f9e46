// The window's model without a display: the stop signal and the scheduled
// batch's tenant switch.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "common/time.h"
#include "ui/model/stop_signal.h"
#include "ui/model/window_model.h"

using namespace arvendo;
using namespace arvendo::ui;
using namespace std::chrono_literals;

namespace {

// "Parar" pressed while the worker is inside the scheduled batch's tenant
// switch (which sets the stop event on its own): the batch must not start and
// the event must stay set. The switch waits for the press, so the two threads
// always meet at the same point.
TEST(ScheduledBatch, StopPressedDuringTheTenantSwitchIsKept) {
  for (bool switch_fails : {false, true}) {
    SCOPED_TRACE(switch_fails ? "the switch meets an unavailable matrix" : "the switch succeeds");
    auto event = std::make_shared<Event>();
    StopSignal stop(event);
    // Events, not std::latch: the latch's wait under mingw's library has
    // been seen to miss its wake-up under Wine.
    Event in_switch, pressed;
    std::string tenant = "VORELIA";
    int batches = 0, switches = 0;
    ScheduledBatch run{"QSD",
                       [&] { return tenant; },
                       [&](const std::string& to) {
                         event->set();  // the release of the previous tenant's work
                         if (++switches == 1) {
                           in_switch.set();
                           pressed.wait_for(60s);
                           if (switch_fails) throw MatrixUnavailable("Matriz indisponivel.");
                         }
                         tenant = to;
                       },
                       [&] { ++batches; },
                       [](const std::string&) {},
                       0ms};  // a retry that a lost press would reach at once
    std::thread worker([&] { run_scheduled_batch(stop, run); });
    EXPECT_TRUE(in_switch.wait_for(60s));
    stop.press();
    pressed.set();
    worker.join();
    EXPECT_EQ(batches, 0);
    EXPECT_EQ(switches, 1);
    EXPECT_TRUE(stop.is_set());
  }
}

// Without a press the switch's own stop is cleared and the batch runs; an
// unavailable matrix is retried after the pause.
TEST(ScheduledBatch, SwitchAndRetryWithoutAPress) {
  auto event = std::make_shared<Event>();
  StopSignal stop(event);
  std::string tenant = "VORELIA";
  int switches = 0, batches = 0;
  std::vector<std::string> statuses;
  ScheduledBatch run{"QSD",
                     [&] { return tenant; },
                     [&](const std::string& to) {
                       event->set();
                       if (++switches == 1) throw MatrixUnavailable("Matriz indisponivel.", 0.0);
                       tenant = to;
                     },
                     [&] {
                       EXPECT_FALSE(stop.is_set());
                       ++batches;
                     },
                     [&](const std::string& text) { statuses.push_back(text); },
                     0ms};
  run_scheduled_batch(stop, run);
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(statuses, std::vector<std::string>{"Matriz indisponivel."});
}

// The checks of every checked button, in their order, as one table.
TEST(WindowModel, PressDecisions) {
  const Decision go{};
  const Decision setup{Decision::setup_chrome, std::nullopt};
  const Decision nothing{Decision::nothing, std::nullopt};
  auto box = [](BoxKind kind, const char* title, const char* text) {
    return Decision{Decision::box, Box{kind, title, text}};
  };
  const auto update = box(BoxKind::error, "Atualizacao", "Confirme a atualizacao antes de iniciar.");
  const auto update_queries = box(BoxKind::error, "Atualizacao", "Confirme a atualizacao antes de iniciar consultas.");
  const auto update_import = box(BoxKind::error, "Atualizacao", "Confirme a atualizacao antes de importar.");
  const auto chrome_login = box(BoxKind::information, "Chrome local", "Entre e selecione uma tarefa do seu contratante.");
  const auto assisted_login =
      box(BoxKind::information, "Coleta assistida", "Entre e selecione uma tarefa do seu contratante.");
  const auto import_login = box(BoxKind::information, "Importar pasta", "Entre na matriz antes de importar.");
  const auto schedule_login =
      box(BoxKind::information, "Agendamento", "Entre no contratante antes de configurar a agenda.");

  struct Case {
    Action action;
    bool known, required, signed_in, selected, chrome_set_up, busy;
    Decision expected;
  };
  const Case cases[] = {
      // Chrome: refused by a known required update only; then login (and a row
      // for one job); then the setup in place of collecting.
      {Action::chrome_job, false, false, true, true, true, false, go},
      {Action::chrome_job, true, true, false, false, false, false, update},
      {Action::chrome_job, true, false, true, false, true, false, chrome_login},
      {Action::chrome_job, true, false, false, true, true, false, chrome_login},
      {Action::chrome_job, true, false, true, true, false, false, setup},
      {Action::chrome_batch, false, false, true, false, true, false, go},
      {Action::chrome_batch, true, false, false, false, true, false, chrome_login},
      {Action::chrome_batch, true, false, true, false, false, false, setup},
      // Assisted: a verified manifest first, then login and a row.
      {Action::assisted, false, false, true, true, true, false, update},
      {Action::assisted, true, true, true, true, true, false, update},
      {Action::assisted, true, false, true, false, true, false, assisted_login},
      {Action::assisted, true, false, true, true, false, false, go},
      // Isolated profile: only the manifest; no login test.
      {Action::isolated_job, false, false, true, true, true, false, update_queries},
      {Action::isolated_batch, true, true, true, true, true, false, update_queries},
      {Action::isolated_job, true, false, false, false, false, false, go},
      // Folder import: nothing while busy, then the manifest, then login.
      {Action::import_folder, false, false, false, false, false, true, nothing},
      {Action::import_folder, false, false, true, false, false, false, update_import},
      {Action::import_folder, true, false, false, false, false, false, import_login},
      {Action::import_folder, true, false, true, false, false, false, go},
      // Schedule: login only.
      {Action::schedule, false, true, false, false, false, false, schedule_login},
      {Action::schedule, false, true, true, false, false, false, go},
  };
  int row = 0;
  for (const Case& c : cases) {
    WindowModel model;
    model.choices = {"VORELIA", "QSD"};
    model.tenant = c.signed_in ? "QSD" : "";
    if (c.selected) model.selected = "job-1";
    model.busy = c.busy;
    EXPECT_EQ(model.decide(c.action, {c.known, c.required, c.chrome_set_up}), c.expected) << "row " << row;
    ++row;
  }
  // A tenant the combo box shows that the login does not allow is no login.
  WindowModel model;
  model.choices = {"VORELIA"};
  model.tenant = "QSD";
  EXPECT_EQ(model.decide(Action::schedule, {}), schedule_login);
}

// The busy and stop machine: what each step leaves and whether the
// settlement starts.
TEST(WindowModel, BusyAndStopMachine) {
  WindowModel model;
  model.choices = {"VORELIA", "QSD"};
  ASSERT_TRUE(model.begin_task());
  EXPECT_FALSE(model.tenant_enabled);
  EXPECT_FALSE(model.begin_task()) << "one task at a time";
  EXPECT_EQ(model.status, BUSY_TEXT);

  // "Parar" while busy: requested, the settlement waits for the task's done.
  model.rows = queue_rows(Json::array({{{"job_id", "a"}}}));
  EXPECT_FALSE(model.press_stop());
  EXPECT_TRUE(model.stop_requested);
  EXPECT_TRUE(model.rows.empty());
  EXPECT_EQ(model.status, STOPPING_TEXT);
  model.apply_rows(Json::array({{{"job_id", "b"}}}));
  EXPECT_TRUE(model.rows.empty()) << "rows are dropped while stopping";

  EXPECT_TRUE(model.task_done("QSD", std::make_exception_ptr(MatrixUnavailable("Matriz fora do ar."))));
  EXPECT_FALSE(model.busy);
  EXPECT_EQ(model.tenant, "QSD");
  EXPECT_TRUE(model.tenant_enabled);
  EXPECT_EQ(model.status, "Matriz fora do ar.");

  // The settlement: a press meanwhile is ignored; its done ends both flags.
  model.begin_settlement();
  ASSERT_TRUE(model.begin_task());
  EXPECT_FALSE(model.press_stop());
  EXPECT_FALSE(model.task_done("QSD", std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_EQ(model.status, TASK_FAILED_TEXT);
  EXPECT_FALSE(model.stop_requested);
  EXPECT_FALSE(model.stopping);

  // "Parar" while idle settles at once; signed out the combo box empties.
  EXPECT_TRUE(model.press_stop());
  model.apply_signed_out();
  model.stop_requested = false;
  ASSERT_TRUE(model.begin_task());
  EXPECT_FALSE(model.task_done("QSD", nullptr));
  EXPECT_EQ(model.tenant, "");
  EXPECT_FALSE(model.tenant_enabled);
}

// Which schedule entry starts: the window's state, the login, the tenant and
// the entry's own due test, in that order; the scheduled tenant first.
TEST(WindowModel, DueEntry) {
  const Instant now = parse_iso8601("2026-01-05T06:10:00-03:00").value();  // a Monday
  auto entry = [](const char* tenant, const char* time) {
    return Json{{"tenant", tenant}, {"enabled", true}, {"time", time}, {"days", {0}}};
  };
  Json entries{{"VORELIA", entry("VORELIA", "05:30")}, {"QSD", entry("QSD", "06:00")},
               {"ARVENDO3", entry("ARVENDO3", "05:45")}};
  struct Case {
    const char* name;
    std::optional<std::string> schedule_tenant;
    std::vector<std::string> choices;
    bool busy, stop_requested, authorized;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"by time; an unallowed tenant never", std::nullopt, {"QSD", "VORELIA"}, false, false, true, "VORELIA"},
      {"the scheduled tenant first", "QSD", {"QSD", "VORELIA"}, false, false, true, "QSD"},
      {"the runtime's tenant counts as allowed", std::nullopt, {}, false, false, true, "QSD"},
      {"busy", std::nullopt, {"QSD"}, true, false, true, std::nullopt},
      {"stop requested", std::nullopt, {"QSD"}, false, true, true, std::nullopt},
      {"signed out", std::nullopt, {"QSD"}, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    WindowModel model(c.schedule_tenant);
    model.choices = c.choices;
    model.busy = c.busy;
    model.stop_requested = c.stop_requested;
    std::optional<Json> due = model.due_entry(entries, now, c.authorized, "QSD");
    EXPECT_EQ(due ? std::optional<std::string>(due->at("tenant").get<std::string>()) : std::nullopt, c.expected)
        << c.name;
  }
  // An entry already run in this occurrence is not due again.
  Json ran = entries;
  ran["QSD"]["last_run"] = "2026-01-05T06:00:00-03:00";
  WindowModel model;
  EXPECT_FALSE(model.due_entry(ran, now, true, "QSD"));
}

}  // namespace
