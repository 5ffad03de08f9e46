// The bridge's dispatch rules, operation by operation, on a session that is
// not opened (dispatch needs no pipe). Refusals name their reason inside the
// agent; the extension only ever sees the generic refused reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "arvendo/build_config.h"
#include "chrome/bridge.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/links.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

// Like the collect tests' lease, but with the history count fixed at 1; only mode and competence
// vary.
Lease make_lease(const std::string& mode = "segunda-via", const std::string& competence = "2024-06") {
  return Lease("lease-1", "job-1", "VORELIA", "12345678", mode, utc_now() + 10min, 3,
               Holder{"Maria da Silva", "12345678901", "31/12/1980"}, competence, 1);
}

// Returns the ProtocolError message of a refusal, or "(accepted)". Any other exception escapes and
// fails the test.
std::string reason_of(ChromeBridge& bridge, const Json& message) {
  try {
    bridge.dispatch(message);
  } catch (const ProtocolError& refused) {
    return refused.what();
  }
  return "(accepted)";
}

// Each test works in a fresh temporary folder named by a new request id. Downloads go under it and
// the bridge root is its "bridge" subfolder.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("arvendo-dispatch-" + new_request_id());
    fs::create_directories(dir_ / "downloads");
  }
  void TearDown() override {
    std::error_code ignored;
    remove_tree(dir_, ignored);  // never into a planted link
  }

  // Each call builds a new ChromeBridge that is never opened, so tests call dispatch directly with
  // hand-built messages and read its public state.
  std::unique_ptr<ChromeBridge> bridge(const std::string& mode = "segunda-via", const std::string& competence = "2024-06") {
    return std::make_unique<ChromeBridge>(make_lease(mode, competence),
                                          [this](UiEvent e) { events_.push_back(std::any_cast<std::string>(e.value)); },
                                          false, BridgeTiming{}, dir_ / "bridge");
  }
  // Builds the message with id 7, the op and this bridge's session, then overlays fields. A field
  // can therefore replace the session, or add a key the op does not allow.
  static Json op(const ChromeBridge& b, const std::string& name, Json fields = Json::object()) {
    Json message{{"id", 7}, {"op", name}, {"session", b.session}};
    for (auto it = fields.begin(); it != fields.end(); ++it) message[it.key()] = it.value();
    return message;
  }
  // A plain task request has exactly id, op and version. launch adds the ticket, which is the only
  // extra key a task may carry.
  static Json task(const std::string& version = build::VERSION) {
    return Json{{"id", 1}, {"op", "task"}, {"version", version}};
  }
  static Json launch(const std::string& ticket, const std::string& version = build::VERSION) {
    return Json{{"id", 1}, {"op", "task"}, {"version", version}, {"launch", ticket}};
  }

  // A finished download of `bytes` bytes, as Chrome records it.
  Json download(long long id, const std::string& bytes = "%PDF-1.4 fatura\n", Instant started = utc_now()) {
    fs::path file = dir_ / "downloads" / ("fatura-" + std::to_string(id) + ".pdf");
    if (!fs::exists(file)) write_text_file(file, bytes);
    return Json{{"id", id},
                {"size", static_cast<long long>(bytes.size())},
                {"state", "complete"},
                {"danger", "safe"},
                {"filename", utf8_from_path(file)},
                {"started_at", format_iso8601(started)},
                {"source_origin", portal_origin()}};
  }
  // session_closed defaults to true, since a download report must always carry it.
  Json download_op(const ChromeBridge& b, const Json& record, bool closed = true) {
    return op(b, "download", {{"download", record}, {"session_closed", closed}});
  }

  fs::path dir_;
  std::vector<std::string> events_;
};

TEST_F(Dispatch, TaskHandsOutTheJobOnceByTicketAndThenToPlainRequests) {
  auto b = bridge();
  // A wrong 48-character ticket, a ticket cut to 47 characters and a non-string ticket all get the
  // same refusal, and none connects the bridge.
  EXPECT_EQ(reason_of(*b, launch(std::string(48, 'a'))), "Inicio nao pertence a tarefa ativa ou ja foi utilizado.");
  EXPECT_EQ(reason_of(*b, launch(b->launch_ticket.substr(0, 47))), "Inicio nao pertence a tarefa ativa ou ja foi utilizado.");
  EXPECT_EQ(reason_of(*b, Json{{"id", 1}, {"op", "task"}, {"version", build::VERSION}, {"launch", 5}}),
            "Inicio nao pertence a tarefa ativa ou ja foi utilizado.");
  EXPECT_FALSE(b->connected);

  Json reply = b->dispatch(launch(b->launch_ticket));
  Json expected_task{{"tenant", "VORELIA"},
                     {"uc", "12345678"},
                     {"holder", {{"name", "Maria da Silva"}, {"document", "12345678901"}, {"birth_date", "31/12/1980"}}},
                     {"competence", "2024-06"},
                     {"mode", "segunda-via"},
                     {"automatic", true},
                     {"continue_queue", false}};
  // The reply holds the session and the task built from the lease. Serialized output is compared,
  // so the key order counts too.
  EXPECT_EQ(dump_json(reply), dump_json(Json{{"ok", true}, {"session", b->session}, {"task", expected_task}}));
  EXPECT_TRUE(b->connected);
  EXPECT_TRUE(b->launch_used);
  EXPECT_EQ(events_, std::vector<std::string>{"Chrome conectado. Executando a tarefa autorizada."});

  // The ticket is single use: once it has been accepted it is refused. A plain request then gets
  // the identical reply.
  EXPECT_EQ(reason_of(*b, launch(b->launch_ticket)), "Inicio nao pertence a tarefa ativa ou ja foi utilizado.");
  EXPECT_EQ(b->dispatch(task()), reply);
  // Extra keys make it another request, which has no session.
  EXPECT_EQ(reason_of(*b, Json{{"id", 1}, {"op", "task"}, {"version", build::VERSION}, {"x", 1}}),
            "Outra tarefa ou sessao expirada.");
}

TEST_F(Dispatch, VersionMismatchAsksForAReloadAndSchedulesOneRelaunch) {
  auto b = bridge();
  auto before = ChromeBridge::Steady::now();
  Json reply = b->dispatch(launch(b->launch_ticket, "0.2.19"));
  EXPECT_EQ(dump_json(reply), R"({"ok": false, "update_required": true, "error": "A extensao precisa ser recarregada para esta versao."})");
  ASSERT_TRUE(b->relaunch_at);
  // The relaunch is due 3 s after the request: at least before + 3 s, and at most now + 3 s.
  EXPECT_GE(*b->relaunch_at, before + 3s);
  EXPECT_LE(*b->relaunch_at, ChromeBridge::Steady::now() + 3s);
  b->relaunch_at.reset();
  // relaunch_at was cleared by hand, so it staying empty shows that a second stale request
  // schedules nothing more in this session.
  b->dispatch(launch(b->launch_ticket, "0.2.19"));
  EXPECT_FALSE(b->relaunch_at) << "one relaunch per session";
  // A numeric version is not equal to the build's version string, so it also gets update_required
  // rather than a refusal.
  b->dispatch(Json{{"id", 1}, {"op", "task"}, {"version", 2}});  // a version of the wrong type differs too
  EXPECT_FALSE(b->connected);
  EXPECT_FALSE(b->launch_used);
  // The ticket stays valid for the reloaded extension.
  EXPECT_EQ(b->dispatch(launch(b->launch_ticket))["ok"], true);

  auto plain = bridge();
  EXPECT_EQ(plain->dispatch(task("0.2.19"))["update_required"], true);
  EXPECT_FALSE(plain->relaunch_at) << "only a launch request schedules a relaunch";
}

// Once a session holds an outcome, a block or a PDF, a task request, with or without the ticket,
// gets only {"ok": true, "waiting": true}. The bridge is not connected by it.
TEST_F(Dispatch, TaskWaitsOnceTheSessionHoldsADecisiveReport) {
  auto with_outcome = bridge();
  with_outcome->dispatch(op(*with_outcome, "outcome", {{"outcome", "cancelled"}}));
  auto with_block = bridge();
  with_block->dispatch(op(*with_block, "blocked"));
  auto with_pdf = bridge();
  with_pdf->dispatch(op(*with_pdf, "arm", {{"reference", "2024-06"}}));
  with_pdf->dispatch(download_op(*with_pdf, download(1)));
  for (auto* b : {with_outcome.get(), with_block.get(), with_pdf.get()}) {
    EXPECT_EQ(dump_json(b->dispatch(task())), R"({"ok": true, "waiting": true})");
    EXPECT_EQ(dump_json(b->dispatch(launch(b->launch_ticket))), R"({"ok": true, "waiting": true})");
    EXPECT_FALSE(b->connected);
  }
}

TEST_F(Dispatch, EveryOtherRequestNeedsTheSessionAndItsExactKeys) {
  auto b = bridge();
  Json ping = op(*b, "ping");
  // The session is checked before the op's keys, so a wrong or missing session gets the session
  // refusal even on an allowed op.
  ping["session"] = std::string(48, '0');
  EXPECT_EQ(reason_of(*b, ping), "Outra tarefa ou sessao expirada.");
  ping.erase("session");
  EXPECT_EQ(reason_of(*b, ping), "Outra tarefa ou sessao expirada.");
  EXPECT_EQ(dump_json(b->dispatch(op(*b, "ping"))), R"({"ok": true})");
  // Unknown keys, unknown ops and a non-object message all share one refusal.
  EXPECT_EQ(reason_of(*b, op(*b, "ping", {{"extra", 1}})), "Acao nao permitida.");
  EXPECT_EQ(reason_of(*b, op(*b, "dance")), "Acao nao permitida.");
  EXPECT_EQ(reason_of(*b, Json::array()), "Acao nao permitida.");

  EXPECT_EQ(dump_json(b->dispatch(op(*b, "filled"))), R"({"ok": true})");
  EXPECT_EQ(b->dispatch(op(*b, "stage", {{"code", "invoice_list"}}))["ok"], true);
  EXPECT_EQ(b->stage, "invoice_list");
  // A stage code that is not a known string is refused and leaves the previous stage in place.
  // Only accepted stages emit an event.
  EXPECT_EQ(reason_of(*b, op(*b, "stage", {{"code", "coffee"}})), "Etapa nao reconhecida.");
  EXPECT_EQ(reason_of(*b, op(*b, "stage", {{"code", 3}})), "Etapa nao reconhecida.");
  EXPECT_EQ(b->stage, "invoice_list");
  EXPECT_EQ(events_, (std::vector<std::string>{"Dados preenchidos no Chrome. Confirme o acesso e baixe a fatura.",
                                               "Chrome: consulta da lista de faturas."}));
}

TEST_F(Dispatch, ABlockEndsEverythingButTheFourBasicRequests) {
  auto b = bridge();
  b->dispatch(task());
  // The block itself is answered with ok false and marks the bridge blocked. From then on only
  // ping, filled, blocked and task are still answered, and task only with waiting.
  EXPECT_EQ(dump_json(b->dispatch(op(*b, "blocked"))),
            R"({"ok": false, "error": "Bloqueio ou desafio do portal. Integracao encerrada."})");
  EXPECT_TRUE(b->blocked);
  EXPECT_EQ(events_.back(), "O portal exibiu bloqueio/desafio. Integracao encerrada; nenhum sucesso registrado.");
  EXPECT_EQ(b->dispatch(op(*b, "ping"))["ok"], true);
  EXPECT_EQ(b->dispatch(op(*b, "filled"))["ok"], true);
  EXPECT_EQ(b->dispatch(op(*b, "blocked"))["ok"], false);
  EXPECT_EQ(b->dispatch(task())["waiting"], true);
  // Even an unknown op gets the block refusal, so the block is checked before the op is validated.
  for (const Json& later : {op(*b, "stage", {{"code", "login_form"}}), op(*b, "arm", {{"reference", "2024-06"}}),
                            op(*b, "outcome", {{"outcome", "cancelled"}}), op(*b, "nonsense")})
    EXPECT_EQ(reason_of(*b, later), "Integracao interrompida pelo bloqueio.") << later.dump();
}

TEST_F(Dispatch, ObservationIsValidatedAndTakenOnceInSecondCopyMode) {
  Json snapshot{{"schema_version", 1},
                {"source", "equatorial_segunda_via"},
                {"observed_at", "2024-06-10T12:00:00Z"},
                {"complete", true},
                {"faturas", {{{"referencia", "2024-06"}, {"valor", "135,45"}, {"vencimento", "2024-07-10"}}}}};
  auto history = bridge("historico");
  // History tasks never accept an observation, whatever it contains.
  EXPECT_EQ(reason_of(*history, op(*history, "observation", {{"snapshot", snapshot}, {"evidence", "invoice_rows"}})),
            "Historico nao produz observacao de segunda via.");

  auto b = bridge();
  // A complete snapshot that has rows cannot claim the empty-list evidence; evidence and rows must
  // agree.
  EXPECT_EQ(reason_of(*b, op(*b, "observation", {{"snapshot", snapshot}, {"evidence", "portal_empty_message"}})),
            "Lista completa exige linhas ou mensagem explicita de ausencia.");
  EXPECT_FALSE(b->observation);
  EXPECT_EQ(b->dispatch(op(*b, "observation", {{"snapshot", snapshot}, {"evidence", "invoice_rows"}}))["ok"], true);
  ASSERT_TRUE(b->observation);
  EXPECT_EQ(b->observation->first["observed_at"], "2024-06-10T12:00:00+00:00") << "the validated snapshot is kept";
  EXPECT_EQ(b->observation->second, "invoice_rows");
  // The observation is taken once; a second one is refused even when identical.
  EXPECT_EQ(reason_of(*b, op(*b, "observation", {{"snapshot", snapshot}, {"evidence", "invoice_rows"}})),
            "Observacao ja recebida.");
}

TEST_F(Dispatch, ArmTakesOneReferenceOfTheRequestedMonth) {
  auto b = bridge("segunda-via", "2024-06");
  // The reference must be the lease's competence as exactly the same "YYYY-MM" string. Another
  // month, an impossible month, an unpadded month and a number are all refused.
  for (const Json& reference : {Json("2024-05"), Json("2024-13"), Json("1999-06"), Json("2024-6"), Json(202406)})
    EXPECT_EQ(reason_of(*b, op(*b, "arm", {{"reference", reference}})), "Pedido de PDF divergente.") << reference;
  EXPECT_FALSE(b->armed);
  EXPECT_EQ(b->dispatch(op(*b, "arm", {{"reference", "2024-06"}}))["ok"], true);
  EXPECT_TRUE(b->armed);
  // Only one arm per task; even the same reference is refused the second time.
  EXPECT_EQ(reason_of(*b, op(*b, "arm", {{"reference", "2024-06"}})), "Pedido de PDF divergente.");

  // A history lease with no competence accepts whatever reference the extension arms.
  auto any = bridge("historico", "");
  EXPECT_EQ(any->dispatch(op(*any, "arm", {{"reference", "2023-11"}}))["ok"], true);
}

TEST_F(Dispatch, OutcomesFollowTheirRules) {
  struct Case {
    Json fields;
    const char* refusal;  // nullptr: accepted
  };
  // The rules the table fixes: not_available needs a boolean session_closed, and 1 is refused;
  // cancelled and fill_document must not carry one; uc_mismatch needs one and only as
  // technical_failure. A reason must be a known string, and downloaded or security_challenge
  // cannot be reported as outcomes.
  const Case cases[] = {
      {{{"outcome", "not_available"}}, "Confirme a saida da sessao ao concluir a consulta."},
      {{{"outcome", "not_available"}, {"session_closed", 1}}, "Confirme a saida da sessao ao concluir a consulta."},
      {{{"outcome", "not_available"}, {"session_closed", false}}, nullptr},
      {{{"outcome", "cancelled"}, {"session_closed", true}}, "Confirmacao de saida fora de uma consulta concluida."},
      {{{"outcome", "cancelled"}}, nullptr},
      {{{"outcome", "technical_failure"}, {"reason", "uc_mismatch"}}, "Confirme a saida da sessao ao concluir a consulta."},
      {{{"outcome", "technical_failure"}, {"reason", "uc_mismatch"}, {"session_closed", true}}, nullptr},
      {{{"outcome", "not_available"}, {"reason", "uc_mismatch"}, {"session_closed", true}},
       "Divergencia de UC nao representa ausencia nem sucesso."},
      {{{"outcome", "technical_failure"}, {"reason", "fill_document"}}, nullptr},
      {{{"outcome", "technical_failure"}, {"reason", "fill_document"}, {"session_closed", true}},
       "Confirmacao de saida fora de uma consulta concluida."},
      {{{"outcome", "technical_failure"}, {"reason", "unknown"}}, nullptr},
      {{{"outcome", "technical_failure"}, {"reason", "tired"}}, "Motivo nao reconhecido."},
      {{{"outcome", "technical_failure"}, {"reason", 1}}, "Motivo nao reconhecido."},
      {{{"outcome", "downloaded"}}, "Resultado nao permitido."},
      {{{"outcome", "security_challenge"}}, "Resultado nao permitido."},
      {{{"outcome", true}}, "Resultado nao permitido."},
  };
  for (const auto& c : cases) {
    auto b = bridge();
    std::string reason = reason_of(*b, op(*b, "outcome", c.fields));
    EXPECT_EQ(reason, c.refusal ? c.refusal : "(accepted)") << c.fields.dump();
    // Nothing is recorded on a refusal; the outcome is set only when accepted.
    EXPECT_EQ(b->outcome.has_value(), c.refusal == nullptr) << c.fields.dump();
  }

  // The record of an accepted one; a later outcome replaces it.
  auto b = bridge();
  b->dispatch(op(*b, "outcome", {{"outcome", "technical_failure"}, {"reason", "uc_mismatch"}, {"session_closed", true}}));
  EXPECT_EQ(b->outcome, "technical_failure");
  EXPECT_EQ(b->failure_reason, "uc_mismatch");
  EXPECT_EQ(b->session_closed, true);
  // The later outcome replaces the earlier one, and without a reason of its own, failure_reason
  // falls back to "unknown".
  b->dispatch(op(*b, "outcome", {{"outcome", "cancelled"}}));
  EXPECT_EQ(b->outcome, "cancelled");
  EXPECT_EQ(b->failure_reason, "unknown");
}

TEST_F(Dispatch, DownloadRecordIsCheckedAgainstTheArmedRequestAndTheFile) {
  auto b = bridge();
  // Moving the session start back 60 s leaves room for the started_at cases before the arm.
  b->started = utc_now() - 60s;
  EXPECT_EQ(reason_of(*b, download_op(*b, download(1))), "Download nao solicitado pelo executor.") << "not armed";
  b->dispatch(op(*b, "arm", {{"reference", "2024-06"}}));
  const Instant armed = *b->armed;

  auto changed = [&](const char* key, const Json& value) {
    Json record = download(1);
    record[key] = value;
    return download_op(*b, record);
  };
  write_text_file(dir_ / "downloads" / "note.txt", "%PDF-1.4 fatura\n");
  fs::create_directories(dir_ / "folder.pdf");

  struct Case {
    Json message;
    const char* refusal;
  };
  // Each message below is checked on a fresh bridge with the same start and arm. Size 15 against
  // the 16-byte file passes the record checks but fails on the local file, while 15.0 fails
  // already as a non-integer. 26214401 is one byte over 25 MiB.
  std::vector<Case> cases = {
      {changed("state", "in_progress"), "Download nao elegivel."},
      {changed("danger", "file"), "Download nao elegivel."},
      {changed("danger", "deepScannedSafe"), nullptr},
      {changed("source_origin", "http://127.0.0.1:9"), "Download nao elegivel."},
      {changed("size", 26214401), "Download nao elegivel."},
      {changed("size", 0), "Download nao elegivel."},
      {changed("size", 15.0), "Download nao elegivel."},
      {changed("id", -1), "Download nao elegivel."},
      {changed("id", true), "Download nao elegivel."},
      {[&] { Json m = download_op(*b, download(1)); m["download"]["extra"] = 1; return m; }(), "Download nao elegivel."},
      {op(*b, "download", {{"download", download(1)}, {"session_closed", "sim"}}), "Confirmacao de saida invalida."},
      {changed("started_at", "ontem"), "Download fora desta sessao."},
      {changed("started_at", "2024-06-10T12:00:00"), "Download fora desta sessao."},
      {changed("started_at", format_iso8601(utc_now() + 30s)), "Download fora desta sessao."},
      {changed("started_at", format_iso8601(b->started - 2s)), "Download fora desta sessao."},
      {changed("started_at", format_iso8601(armed - 2s)), "Download nao solicitado pelo executor."},
      {changed("size", 15), "Arquivo local nao elegivel."},
      {changed("filename", "relative/fatura-1.pdf"), "Arquivo local nao elegivel."},
      {changed("filename", "//server/share/fatura.pdf"), "Arquivo local nao elegivel."},
      {changed("filename", "\\\\server\\share\\fatura.pdf"), "Arquivo local nao elegivel."},
      {changed("filename", utf8_from_path(dir_ / "downloads" / "fatura-1.pdf") + ":stream.pdf"),
       "Arquivo local nao elegivel."},
      {changed("filename", utf8_from_path(dir_ / "downloads" / "note.txt")), "Arquivo local nao elegivel."},
      {changed("filename", utf8_from_path(dir_ / "downloads" / "missing.pdf")), "Arquivo local nao elegivel."},
      {changed("filename", utf8_from_path(dir_ / "folder.pdf")), "Arquivo local nao elegivel."},
      {changed("filename", 12), "Arquivo local nao elegivel."},
  };
  // A link or junction case is added only where one could be planted, because creating them can
  // fail on some systems.
  if (test::planted(test::make_link(dir_ / "downloads", dir_ / "linked"), "link in the middle"))
    cases.push_back({changed("filename", utf8_from_path(dir_ / "linked" / "fatura-1.pdf")), "Atalho nao permitido."});
  if (test::planted(test::make_junction(dir_ / "downloads", dir_ / "junction"), "junction in the middle", true))
    cases.push_back({changed("filename", utf8_from_path(dir_ / "junction" / "fatura-1.pdf")), "Atalho nao permitido."});
  for (const auto& c : cases) {
    auto fresh = bridge();
    // Copying the start and arm times means every case is judged against the same window, with its
    // session rewritten to the fresh bridge's.
    fresh->started = b->started;
    fresh->armed = armed;
    Json message = c.message;
    message["session"] = fresh->session;
    std::string reason = reason_of(*fresh, message);
    EXPECT_EQ(reason, c.refusal ? c.refusal : "(accepted)") << c.message.dump();
    EXPECT_EQ(fresh->pdf.has_value(), c.refusal == nullptr) << c.message.dump();
  }
  // Without session_closed, the keys are not exact and the message is refused as a disallowed
  // action.
  Json missing_key = download_op(*b, download(1));
  missing_key.erase("session_closed");
  EXPECT_EQ(reason_of(*b, missing_key), "Acao nao permitida.");

  // Half a second before the arm still belongs to it (clocks of two processes).
  b->dispatch(download_op(*b, download(1, "%PDF-1.4 fatura\n", armed - 500ms), false));
  EXPECT_EQ(b->pdf, dir_ / "downloads" / "fatura-1.pdf");
  EXPECT_EQ(b->session_closed, false);
}

TEST_F(Dispatch, OnePdfPerTaskAndAtMostTwentyCandidates) {
  auto b = bridge();
  b->dispatch(op(*b, "arm", {{"reference", "2024-06"}}));
  // The first eligible record becomes the task's PDF, and its session_closed of true is kept.
  b->dispatch(download_op(*b, download(0), true));
  EXPECT_EQ(b->pdf, dir_ / "downloads" / "fatura-0.pdf");
  // The same record again changes nothing.
  EXPECT_EQ(dump_json(b->dispatch(download_op(*b, download(0), false))), R"({"ok": true})");
  EXPECT_EQ(b->session_closed, true);
  for (long long id = 1; id < 20; ++id)
    EXPECT_EQ(reason_of(*b, download_op(*b, download(id))), "Um PDF ja foi recebido nesta tarefa.");
  // Ids 1 to 19 are refused as extra PDFs but still counted as offered candidates, giving 20 in
  // all.
  EXPECT_EQ(b->offered.size(), 20u);
  // A 21st new id hits the candidate limit, yet id 19, already known, is answered ok with no
  // change.
  EXPECT_EQ(reason_of(*b, download_op(*b, download(20))), "Limite de candidatos atingido.");
  // A known candidate is answered as before, without a change.
  EXPECT_EQ(b->dispatch(download_op(*b, download(19)))["ok"], true);
  EXPECT_EQ(b->pdf, dir_ / "downloads" / "fatura-0.pdf");
}

TEST_F(Dispatch, NothingIsAcceptedAfterTheSessionWindow) {
  auto b = bridge();
  // The session window is 1800 s: at 1801 s even task, launch and ping are refused, and at 1799 s
  // a ping still passes.
  b->started = utc_now() - 1801s;
  for (const Json& message : {task(), launch(b->launch_ticket), op(*b, "ping")})
    EXPECT_EQ(reason_of(*b, message), "Sessao encerrada.") << message.dump();
  b->started = utc_now() - 1799s;
  EXPECT_EQ(b->dispatch(op(*b, "ping"))["ok"], true);
}

}  // namespace
