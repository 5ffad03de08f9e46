// Every way a portal query can end, with the real extension in one Chromium:
// the portal imitation misbehaves as it does for the isolated collector's
// tests, and each job ends with its exact outcome and text, uploads nothing
// unless it downloaded, and says whether it left the portal through "Sair".
#include <gtest/gtest.h>

#include "chrome_case.h"

using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// Runs every row of the outcome table in one Chromium, so between rows it trims the browser's tabs
// back to one.
class ChromeOutcomes : public ChromeExtension {
 protected:
  // Closes every tab but one, so the cases of the table do not pile up tabs.
  void close_tabs() {
    // Lists the targets once. Only pages count: the first page in the list is kept and every later
    // page is closed.
    const Json targets = chromium_->call("Target.getTargets")["targetInfos"];
    bool kept = false;
    for (const auto& target : targets) {
      if (target["type"] != "page") continue;
      if (!kept) {
        kept = true;
        continue;
      }
      // A tab can go away between the listing and the close. Catching the runtime_error lets the
      // loop go on with the remaining tabs.
      try {
        chromium_->call("Target.closeTarget", {{"targetId", target["targetId"]}});
      } catch (const std::runtime_error&) {
        // closed by itself meanwhile
      }
    }
  }
};

// One row of the table: the portal settings, the job to seed, and what its result, receipt, logout
// and uploads must show.
struct OutcomeCase {
  const char* name;
  Json global;  // portal settings for every page (null: none)
  Json unit;    // the UC's settings
  // The job kind handed to seed, "segunda-via" or "historico".
  const char* mode;
  const char* competence;
  // Handed to seed as the holder's birth date. It is empty in the row where the portal asks for
  // one and the job has none.
  const char* birth_date;
  const char* outcome;
  std::string detail;
  // What the receipt says about "Sair": true, false, or null when the query
  // never reached a point where the extension is asked to leave.
  Json session_closed;
  // An empty string means the row does not check result["failure_reason"]. The check at the loop
  // tests only the first character.
  const char* failure_reason = "";
};

// The references the portal lists in most rows. A competence outside them, such as 2024-02, ends
// as not_available once the list is observed.
const Json REFS = {"2024-05", "2024-04"};
// Prefix of every stage failure's detail; the stage's name follows, e.g. "conclusao do download.".
const std::string STAGE = "O Chrome nao concluiu a etapa: ";
const std::string NOT_LISTED = "A lista do portal nao contem a referencia solicitada.";
// Starts with a space because it is appended to "Resultado registrado na matriz." to form the
// expected cleanup warning.
const std::string NOT_CLOSED = " O portal nao confirmou a saida da sessao. Lote encerrado antes do proximo cliente.";

// Each row resets the portal, applies its settings, seeds a fresh job and runs it. The per-row
// checks then close tabs so the next row starts from one page.
TEST_F(ChromeOutcomes, EveryPortalOutcomeEndsTheJobExactly) {
  start_chromium();
  const std::vector<OutcomeCase> cases = {
      {"downloaded, then Sair", nullptr, {{"references", REFS}}, "segunda-via", "2024-05", "01/02/1980", "downloaded",
       "PDF recebido pelo Chrome local; aguardando validacao da matriz.", true},
      {"confirm modal with only an OK button", nullptr, {{"references", REFS}, {"behaviours", {"confirm_ok"}}},
       "historico", "2024-05", "01/02/1980", "downloaded",
       "PDF recebido pelo Chrome local; aguardando validacao da matriz.", true},
      {"not_available, after the list was observed", nullptr, {{"references", REFS}}, "segunda-via", "2024-02",
       "01/02/1980", "not_available", NOT_LISTED, true},
      {"not_available, Sair fails", nullptr, {{"references", REFS}, {"behaviours", {"logout_error"}}}, "segunda-via",
       "2024-02", "01/02/1980", "not_available", NOT_LISTED, false},
      {"uc_mismatch", nullptr,
       {{"references", REFS},
        {"options", {{{"value", "1"}, {"text", "Selecione"}}, {{"value", "x"}, {"text", "031000000-1 - CENTRO"}}}}},
       "historico", "2024-05", "01/02/1980", "technical_failure", std::string(ITEM_FAILURES().at("uc_mismatch")), true,
       "uc_mismatch"},
      {"login form never ready (fill failure)", {{"behaviours", {"no_form"}}}, {{"references", REFS}}, "historico",
       "2024-05", "01/02/1980", "technical_failure", "O formulario de login nao ficou pronto.", nullptr},
      {"birth date asked, none in the job", nullptr, {{"references", REFS}, {"ask_birth_date", "text"}}, "historico",
       "2024-05", "", "technical_failure",
       "O portal pediu nascimento, mas a matriz nao informou uma data valida. Atualize o cadastro da tarefa.", nullptr},
      {"outage on the home page", {{"behaviours", {"outage"}}}, {{"references", REFS}}, "segunda-via", "2024-05",
       "01/02/1980", "technical_failure", STAGE + "abertura do formulario.", nullptr},
      {"outage on the bill pages", nullptr, {{"references", REFS}, {"behaviours", {"outage_system"}}}, "segunda-via",
       "2024-05", "01/02/1980", "technical_failure", STAGE + "consulta da lista de faturas.", nullptr},
      {"login refused in a dialog", nullptr, {{"behaviours", {"mismatch"}}}, "historico", "2024-05", "01/02/1980",
       "technical_failure", STAGE + "resposta ao login.", nullptr},
      {"error dialog at the login", nullptr, {{"behaviours", {"error_001"}}}, "historico", "2024-05", "01/02/1980",
       "technical_failure", STAGE + "resposta ao login.", nullptr},
      {"dialog instead of the list", nullptr, {{"references", REFS}, {"behaviours", {"mismatch_after_login"}}},
       "segunda-via", "2024-05", "01/02/1980", "technical_failure", STAGE + "consulta da lista de faturas.", nullptr},
      {"download interrupted", nullptr, {{"references", REFS}, {"behaviours", {"download_drop"}}}, "historico",
       "2024-05", "01/02/1980", "technical_failure", STAGE + "conclusao do download.", nullptr},
      {"no download at all", nullptr, {{"references", REFS}, {"behaviours", {"download_none"}}}, "historico",
       "2024-05", "01/02/1980", "technical_failure", STAGE + "conclusao do download.", nullptr},
      {"block page after the login", nullptr, {{"references", REFS}, {"behaviours", {"block_access_denied"}}},
       "historico", "2024-05", "01/02/1980", "security_challenge", CHROME_BLOCKED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting first drops the previous row's behaviours and events, so the single-logout check
    // below sees only this row.
    sim->admin("DELETE", "/__admin/portal");
    // Global settings act on every portal page, unlike the unit's, which go with the seeded UC.
    if (!c.global.is_null()) sim->admin("PUT", "/__admin/portal/config", c.global);
    const std::string job = seed(c.unit, c.mode, c.competence, c.birth_date);
    const Json result = run(job);
    EXPECT_EQ(result["outcome"], c.outcome) << result.dump();
    // Compared with false, so both null (never asked to leave) and true skip this check.
    if (c.session_closed == false) {
      // Recorded at the matrix; the receipt warns that the portal kept the session.
      EXPECT_EQ(result["portal_cleanup_warning"], "Resultado registrado na matriz." + NOT_CLOSED) << result.dump();
    }
    EXPECT_EQ(result["detail"], c.detail) << result.dump();
    // Only rows naming a reason, such as uc_mismatch, reach this check.
    if (*c.failure_reason) {
      EXPECT_EQ(result["failure_reason"], c.failure_reason) << result.dump();
    }
    // Null rows ended before "Sair": the result must not claim a closed session, and the portal
    // saw no logout.
    if (c.session_closed.is_null()) {
      EXPECT_FALSE(result.value("portal_session_closed", false)) << result.dump();
      EXPECT_TRUE(portal_events("logout").empty()) << portal_events("logout").dump();
    } else {
      // For true or false, exactly one logout reached the portal with that ok value, and the
      // cleanup warning is present only when it is false.
      EXPECT_EQ(result.value("portal_session_closed", Json()), c.session_closed) << result.dump();
      const Json logouts = portal_events("logout");
      ASSERT_EQ(logouts.size(), 1u) << logouts.dump();
      EXPECT_EQ(logouts[0]["ok"], c.session_closed);
      EXPECT_EQ(result.contains("portal_cleanup_warning"), c.session_closed == false) << result.dump();
    }
    const Json uploads = of_job(sim->uploads(), job);
    // Only downloaded rows upload. The hash must match the file Chrome saved, e.g.
    // fatura-<uc>-2024-05.pdf for competence 2024-05.
    if (std::string(c.outcome) == "downloaded") {
      ASSERT_EQ(uploads.size(), 1u);
      const fs::path pdf = dir_ / "home" / "Downloads" / ("fatura-" + uc_ + "-" + c.competence + ".pdf");
      EXPECT_EQ(uploads[0]["sha256"], sha256_file(pdf));
    } else {
      EXPECT_TRUE(uploads.empty()) << uploads.dump();
    }
    // Whatever the outcome, no session descriptor may remain after the job.
    EXPECT_FALSE(fs::exists(bridge_root() / "session.dpapi"));
    close_tabs();
  }
}

}  // namespace
