// The isolated-profile collector against the portal imitation of the real
// arvendo-matrix-sim program, driving real headless Chromium. The collector's
// pauses run at a fiftieth of the product's timing; its deadlines at a half,
// or at a twentieth where the deadline passing is what a case is about.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "collectors/browser_collector.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/paths.h"
#include "protocol/observations.h"
#include "support/matrix_sim.h"
#include "support/processes.h"

namespace fs = std::filesystem;
using namespace arvendo;

namespace {

constexpr const char* MSG_BLOCKED =
    "O portal exibiu Access denied / Error 15. Nenhuma nova UC sera tentada nesta rodada.";
constexpr const char* MSG_UNAVAILABLE = "O portal informou indisponibilidade do sistema.";
constexpr const char* MSG_CHALLENGE = "O portal solicitou verificacao interativa. A coleta foi interrompida.";
constexpr const char* MISMATCH_DIALOG = "Atenção: Os dados informados não foram encontrados em nossa base de dados.";

// ---- text functions ----

TEST(BrowserCollectorText, NormalizeFoldsCaseAndAccents) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Sistema Temporariamente Indisponível", "sistema temporariamente indisponivel"},
      {"NÃO HÁ FATURAS", "nao ha faturas"},
      {"Ação ﬁnal Ⅻ", "acao final xii"},  // compatibility forms decompose too
      {"ACCESS DENIED", "access denied"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.input), c.expected) << c.input;
}

TEST(BrowserCollectorText, ReferenceFindsTheFirstMonthOfAYear) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"MAI / 2024 R$ 123,45", "2024-05"},
      {"05/2024", "2024-05"},
      {"mai/2024", "2024-05"},
      {"Fatura 5/2024", "2024-05"},
      {"DEZ/2023", "2023-12"},
      {"13/2024", ""},
      {"05/1999", ""},
      {"01/2024 e 02/2024", "2024-01"},
      // Digits of other scripts read as the digits they are.
      {"MAI/20\u0662\u0664", "2024-05"},
      {"05/20\U0001D7DA\U0001D7DC", "2024-05"},  // double-struck, right after the bold digits
      {"05/20\U0001D7D0\U0001D7D2", "2024-05"},  // bold
      {"MAIO/2024", ""},  // an abbreviation is a whole word
      {"105/2024", ""},
      {"sem referencia", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reference(c.input), c.expected) << c.input;
}

TEST(BrowserCollectorText, UcOptionMatchesOnlyTheExactUnit) {
  struct Case {
    const char* text;
    const char* value;
    const char* uc;
    bool expected;
  } cases[] = {
      {"00012345678 - RUA DAS ACACIAS, SETOR SUL", "", "12345678", true},
      {"00012345678 - RUA DAS ACACIAS, SETOR SUL", "", "012345678", true},
      {"12345678-9", "", "12345678", false},
      {"12345678-9", "", "012345678", false},
      {"Unidade da rua", "0012345678", "12345678", true},  // the value attribute alone
      {"Selecione", "", "12345678", false},
      {"123456780", "", "12345678", false},
      {"Selecione", "", "00000000", false},  // a UC of zeros names nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(uc_option_matches(c.text, c.value, c.uc), c.expected) << c.text << " / " << c.value << " / " << c.uc;
}

TEST(BrowserCollectorText, BirthDateIsRewrittenOnlyForDateFields) {
  EXPECT_EQ(birth_date_for_field("31/12/1980", "date"), "1980-12-31");
  EXPECT_EQ(birth_date_for_field("31/12/1980", "text"), "31/12/1980");
  EXPECT_EQ(birth_date_for_field("31/12/1980", ""), "31/12/1980");
  EXPECT_EQ(birth_date_for_field("1980-12-31", "date"), "1980-12-31");
  EXPECT_THROW(birth_date_for_field("31/12", "date"), std::invalid_argument);
  EXPECT_THROW(birth_date_for_field("31/12/1980/1", "date"), std::invalid_argument);
}

// ---- against the portal imitation ----

struct Outcome {
  std::string outcome;  // a PortalResult's outcome, "downloaded", or "error"
  std::string message;
  Paths files;
};

// The version the collector's browser reports when asked on its own (some
// headless builds never answer --version: they start and wait).
std::string chrome_version(const fs::path& scratch) {
  LaunchOptions options;
  options.executable = *chrome_path();
  options.profile = scratch / "version-profile";
  options.headless = true;
  BrowserContext probe(options);
  return probe.browser_version();
}

constexpr const char* DOCUMENT = "12345678909";
// Pauses at a fiftieth of the product's timing. Deadlines at a half, so that a
// loaded machine never runs out of time where the portal does answer...
constexpr CollectorTiming FAST{0.02, 0.5};
// ...and at a twentieth where a deadline must pass (the outcome is the same
// however slow the machine).
constexpr CollectorTiming SHORT_DEADLINES{0.02, 0.05};

test::MatrixSim* sim = nullptr;
fs::path* scratch = nullptr;

// One collection's world: its own UC (the portal data are per UC), work and
// profile folders, and what the callbacks received. Cases may run in parallel.
struct PortalCase {
  PortalCase() {
    static std::atomic<int> counter{0};
    int n = ++counter;
    dir = *scratch / ("case-" + std::to_string(n));
    fs::create_directories(dir);
    char text[16];
    std::snprintf(text, sizeof text, "%08d", 31000000 + n);
    uc = text;
  }

  // Seeds the job the portal knows the customer from and sets the UC's portal data.
  void portal_unit(const Json& settings, const std::string& birth_date = "") const {
    sim->seed_job({{"uc", uc}, {"holder", {{"name", "Maria"}, {"document", DOCUMENT}, {"birth_date", birth_date}}}});
    sim->admin("PUT", "/__admin/portal/units/" + uc, settings);
  }
  // What the portal received for this UC.
  Json events(const std::string& kind) const {
    Json out = Json::array();
    Json portal = sim->admin("GET", "/__admin/portal");
    for (const auto& e : portal["events"])
      if (e["kind"] == kind && e["uc"] == uc) out.push_back(e);
    return out;
  }

  Lease lease(const std::string& mode, const std::string& competence = "", int history_count = 1,
              const std::string& birth_date = "") const {
    return Lease("lease-" + uc, "job-" + uc, "VORELIA", uc, mode, utc_now() + std::chrono::minutes(10), 1,
                 Holder{"Maria", DOCUMENT, birth_date}, competence, history_count);
  }

  Outcome run(const Lease& job, CollectorTiming timing = FAST, CheckCallback check = {}) {
    BrowserCollector collector(job, folder(), profile.empty() ? dir / "profile" : profile, std::move(check),
                               [this](const Json& snapshot, const Json& evidence) {
                                 observations.push_back({snapshot, evidence});
                                 if (on_observe) on_observe();
                                 if (observe_failure) throw std::runtime_error(observe_failure);
                                 return Json::object();
                               },
                               [this](const std::string& text) { statuses.push_back(text); }, timing);
    Outcome result;
    try {
      result.files = collector.run();
      result.outcome = "downloaded";
    } catch (const PortalResult& ended) {
      result.outcome = ended.outcome;
      result.message = ended.what();
    } catch (const std::exception& failure) {
      result.outcome = "error";
      result.message = failure.what();
    }
    return result;
  }

  fs::path folder() const { return dir / "work"; }
  std::string file(const std::string& name) const { return read_file(folder() / name).value_or(""); }

  fs::path dir;
  fs::path profile;  // empty: a profile of its own
  std::string uc;
  std::vector<std::pair<Json, Json>> observations;
  std::vector<std::string> statuses;
  const char* observe_failure = nullptr;
  std::function<void()> on_observe;  // runs inside the observation, before any failure
};

class BrowserCollectorPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new fs::path(fs::temp_directory_path() / ("arvendo-collector-test-" + std::to_string(::getpid())));
    fs::create_directories(*scratch / "home");
    // Chromium writes crash reports under HOME even with its own profile.
    ::setenv("HOME", (*scratch / "home").c_str(), 1);
    ::setenv("ARVENDO_HEADLESS", "1", 1);
    // Another Chrome (an older or newer major) may be chosen from outside.
    if (fs::exists("/usr/lib/chromium/chromium")) ::setenv("ARVENDO_CHROME", "/usr/lib/chromium/chromium", 0);
    test::MatrixSimOptions options;
    options.extra_args = {"--portal-port", "0"};
    sim = new test::MatrixSim(options);
    ::setenv("ARVENDO_PORTAL_ORIGIN", sim->admin("GET", "/__admin/portal")["origin"].get<std::string>().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    delete scratch;
  }

  void SetUp() override {
    sim->admin("DELETE", "/__admin/portal");
    current = std::make_unique<PortalCase>();
  }
  static void portal_config(const Json& settings) { sim->admin("PUT", "/__admin/portal/config", settings); }

  std::unique_ptr<PortalCase> current;
};

TEST_F(BrowserCollectorPortal, SecondCopyDownloadsTheBillAndReportsTheList) {
  PortalCase& c = *current;
  // The second row's amount is written in Arabic-Indic digits.
  c.portal_unit({{"references",
                  {"2024-05",
                   {{"referencia", "2024-04"}, {"label", "04/2024"}, {"valor", "\u0661.\u0662\u0663\u0664,\u0665\u0666"}}}}});
  Outcome result = c.run(c.lease("segunda-via", "2024-05"));

  ASSERT_EQ(result.outcome, "downloaded") << result.message << "\n" << c.file("browser-error.private.txt");
  ASSERT_EQ(result.files, Paths{c.folder() / "2024-05.pdf"});
  std::string pdf = c.file("2024-05.pdf");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_NE(pdf.find("Fatura UC " + c.uc + " referencia 2024-05"), std::string::npos);
  EXPECT_TRUE(fs::exists(c.folder() / "invoice-list.private.png"));
  EXPECT_FALSE(fs::exists(c.folder() / "browser-error.private.txt"));
  // The build that ran, as the browser itself names it.
  std::string version = c.file("browser-version.txt");
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)"))) << version;
  EXPECT_EQ(version, chrome_version(c.dir) + "\n");

  // One observation with both rows, valid as the matrix checks it.
  ASSERT_EQ(c.observations.size(), 1u);
  const auto& [snapshot, evidence] = c.observations[0];
  EXPECT_EQ(evidence, "invoice_rows");
  EXPECT_NO_THROW(validate_observation(snapshot, evidence));
  EXPECT_EQ(snapshot["faturas"], Json::parse(R"([{"referencia": "2024-05", "valor": "135,45", "vencimento": ""},
                                                 {"referencia": "2024-04", "valor": "1.234,56", "vencimento": ""}])"));

  // The portal saw the exact form: the UC option, a full copy and reason ESV05.
  Json lists = c.events("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["request"]["tipo"], "completa");
  EXPECT_EQ(lists[0]["request"]["motivo"], "ESV05");
  EXPECT_EQ(lists[0]["request"]["uc"], "000" + c.uc);
  EXPECT_EQ(c.events("download").size(), 1u);
  EXPECT_EQ(c.events("login")[0]["documento"], DOCUMENT);
  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), "Acesso confirmado."), c.statuses.end());
  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), "Baixando 2024-05."), c.statuses.end());
}

TEST_F(BrowserCollectorPortal, HistoryWithoutCompetenceTakesTheNewestDistinctReferences) {
  PortalCase& c = *current;
  c.portal_unit({{"references", {"2024-05", "2024-05", "2024-04", "2024-03"}}});
  Outcome result = c.run(c.lease("historico", "", 3));

  ASSERT_EQ(result.outcome, "downloaded") << result.message << "\n" << c.file("browser-error.private.txt");
  EXPECT_EQ(result.files, (Paths{c.folder() / "2024-05.pdf", c.folder() / "2024-04.pdf"}));
  Json downloads = c.events("download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["referencia"], "2024-05");
  EXPECT_EQ(downloads[1]["referencia"], "2024-04");
  EXPECT_NE(c.file("2024-04.pdf").find("referencia 2024-04"), std::string::npos);
  EXPECT_TRUE(c.observations.empty());  // only second copies are observed
  // Without a competence the current year is asked for.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(c.events("list")[0]["request"]["ano"], std::to_string(local.tm_year + 1900));
}

struct BehaviourCase {
  std::string name;
  Json global;  // settings for every page, the home page included (null: none)
  Json unit;    // the UC's settings
  std::string mode, competence;
  std::string outcome;
  std::string message;
  int history_count = 1;
  // For "downloaded": the references fetched, in order (default: the competence).
  std::vector<std::string> fetched = {};
  double deadlines = FAST.deadlines;
};

void check_behaviour(const BehaviourCase& b) {
  SCOPED_TRACE(b.name);
  PortalCase c;
  c.portal_unit(b.unit);
  Outcome result = c.run(c.lease(b.mode, b.competence, b.history_count), CollectorTiming{FAST.pauses, b.deadlines});
  EXPECT_EQ(result.outcome, b.outcome) << result.message << "\n" << c.file("browser-error.private.txt");
  EXPECT_EQ(result.message, b.message);
  if (b.outcome == "downloaded") {
    // Every PDF is the bill of its own reference, whatever the page did
    // between the downloads.
    std::vector<std::string> fetched = b.fetched.empty() ? std::vector<std::string>{"2024-05"} : b.fetched;
    Paths expected;
    for (const auto& reference : fetched) {
      expected.push_back(c.folder() / (reference + ".pdf"));
      std::string pdf = c.file(reference + ".pdf");
      EXPECT_EQ(pdf.substr(0, 5), "%PDF-") << reference;
      EXPECT_NE(pdf.find("Fatura UC " + c.uc + " referencia " + reference), std::string::npos) << reference;
    }
    EXPECT_EQ(result.files, expected);
  } else {
    // Every failed run leaves its evidence, with the browser that ran it.
    std::string evidence = c.file("browser-error.private.txt");
    EXPECT_NE(evidence.find(b.message.substr(0, 20)), std::string::npos) << evidence;
    EXPECT_TRUE(Regex("Browser version: [0-9]+\\.[0-9]").contains(evidence)) << evidence;
  }
  if (b.name == "slow list") {
    EXPECT_TRUE(c.observations.empty());
  }
  if (b.name == "download_html" || b.name == "oversized PDF") {
    EXPECT_TRUE(fs::exists(c.folder() / "2024-05.pdf"));  // kept, not deleted
  }
  if (b.name == "oversized PDF") {
    EXPECT_EQ(fs::file_size(c.folder() / "2024-05.pdf"), static_cast<uintmax_t>(MAX_PDF_BYTES) + 1);
  }
}

TEST_F(BrowserCollectorPortal, PortalBehavioursEndWithTheirOutcome) {
  const Json refs = {"2024-05", "2024-04"};
  const std::string no_rows =
      "Pagina sem linhas nem mensagem explicita de ausencia. Nao sera registrada como sem fatura.";
  // Behaviours of the whole portal, one at a time.
  std::vector<BehaviourCase> global = {
      {"block", {{"behaviours", {"block"}}}, {{"references", refs}}, "segunda-via", "2024-05", "security_challenge",
       MSG_BLOCKED},
      {"no_form", {{"behaviours", {"no_form"}}}, {{"references", refs}}, "historico", "2024-05", "technical_failure",
       "A pagina inicial nao disponibilizou os campos UC e documento em 60 segundos. Nenhum endereco alternativo "
       "foi aberto e nenhum dado foi enviado.", 1, {}, SHORT_DEADLINES.deadlines},
      {"login button Continuar", {{"login_button", "Continuar"}}, {{"references", refs}}, "historico", "2024-05",
       "downloaded", ""},
      {"login button Confirmar", {{"login_button", "Confirmar"}}, {{"references", refs}}, "historico", "2024-05",
       "downloaded", ""},
  };
  for (const auto& b : global) {
    sim->admin("DELETE", "/__admin/portal");
    portal_config(b.global);
    check_behaviour(b);
  }
  sim->admin("DELETE", "/__admin/portal");

  // Behaviours of one UC each; they run two at a time.
  std::vector<BehaviourCase> per_unit = {
      {"outage", nullptr, {{"references", refs}, {"behaviours", {"outage"}}}, "segunda-via", "2024-05",
       "portal_unavailable", MSG_UNAVAILABLE},
      {"error_001", nullptr, {{"behaviours", {"error_001"}}}, "segunda-via", "2024-05", "portal_unavailable",
       "#001 - Não foi possível concluir o acesso no momento. Tente novamente mais tarde.", 1, {},
       SHORT_DEADLINES.deadlines},
      {"challenge", nullptr, {{"references", refs}, {"behaviours", {"challenge"}}}, "historico", "2024-05",
       "security_challenge", MSG_CHALLENGE},
      {"no_rows", nullptr, {{"references", refs}, {"behaviours", {"no_rows"}}}, "historico", "2024-05",
       "technical_failure", no_rows},
      // A list that has not arrived when the collector reads is no sign of "no bill".
      {"slow list", nullptr, {{"references", refs}, {"behaviours", {"slow_list"}}, {"slow_ms", 3000}}, "segunda-via",
       "2024-05", "technical_failure", no_rows},
      {"not listed", nullptr, {{"references", refs}}, "historico", "2024-02", "not_available",
       "A referencia solicitada nao esta disponivel nesta consulta."},
      // The browser may resume a dropped transfer a few times before it reports the failure.
      {"download_drop", nullptr, {{"references", refs}, {"behaviours", {"download_drop"}}}, "historico", "2024-05",
       "technical_failure", "O navegador informou falha ao transferir o PDF."},
      {"download_html", nullptr, {{"references", refs}, {"behaviours", {"download_html"}}}, "historico", "2024-05",
       "technical_failure", "O arquivo recebido nao e um PDF valido."},
      {"download_none", nullptr, {{"references", refs}, {"behaviours", {"download_none"}}}, "historico", "2024-05",
       "technical_failure", "O portal nao entregou PDF em 70 segundos apos o pedido. Nenhum sucesso foi registrado.", 1,
       {}, SHORT_DEADLINES.deadlines},
      {"uc not offered", nullptr,
       {{"references", refs},
        {"options", {{{"value", "1"}, {"text", "Selecione"}}, {{"value", "x"}, {"text", "031000000-1 - CENTRO"}}}}},
       "historico", "2024-05", "technical_failure",
       "A UC exata da tarefa nao consta nas opcoes do portal. Nenhuma UC parecida foi selecionada."},
      {"slow pages", nullptr, {{"references", refs}, {"behaviours", {"slow"}}, {"slow_ms", 1500}}, "historico",
       "2024-05", "downloaded", ""},
      {"pop-up download", nullptr, {{"references", refs}, {"behaviours", {"download_popup"}}}, "historico", "2024-05",
       "downloaded", ""},
      // Each block phrase alone, and the other outage phrase.
      {"error 15 alone", nullptr, {{"references", refs}, {"behaviours", {"block_error_15"}}}, "segunda-via", "2024-05",
       "security_challenge", MSG_BLOCKED},
      {"access denied alone", nullptr, {{"references", refs}, {"behaviours", {"block_access_denied"}}}, "historico",
       "2024-05", "security_challenge", MSG_BLOCKED},
      {"request was blocked alone", nullptr, {{"references", refs}, {"behaviours", {"block_request_blocked"}}},
       "historico", "2024-05", "security_challenge", MSG_BLOCKED},
      {"sistema indisponivel", nullptr, {{"references", refs}, {"behaviours", {"outage_system"}}}, "segunda-via",
       "2024-05", "portal_unavailable", MSG_UNAVAILABLE},
      {"error_002", nullptr, {{"behaviours", {"error_002"}}}, "historico", "2024-05", "portal_unavailable",
       "#002 - Serviço de autenticação fora do ar. Tente novamente mais tarde.", 1, {},
       SHORT_DEADLINES.deadlines},
      {"mismatch after login", nullptr, {{"references", refs}, {"behaviours", {"mismatch_after_login"}}}, "segunda-via",
       "2024-05", "registration_mismatch", MISMATCH_DIALOG},
      // The other forms of the portal's controls.
      {"emitir button", nullptr, {{"references", refs}, {"list_button", "CONTENT_btnEmitir"}}, "segunda-via",
       "2024-05", "downloaded", ""},
      {"row button", nullptr, {{"references", refs}, {"row_control", "button"}}, "historico", "2024-05", "downloaded",
       ""},
      {"row image", nullptr, {{"references", refs}, {"row_control", "image"}}, "historico", "2024-05", "downloaded", ""},
      {"row input button", nullptr, {{"references", refs}, {"row_control", "input"}}, "historico", "2024-05",
       "downloaded", ""},
      {"row onclick link", nullptr, {{"references", refs}, {"row_control", "onclick"}}, "historico", "2024-05",
       "downloaded", ""},
      {"plain OK confirmation", nullptr, {{"references", refs}, {"behaviours", {"confirm_ok"}}}, "historico",
       "2024-05", "downloaded", ""},
      {"confirmation on a pop-up", nullptr, {{"references", refs}, {"behaviours", {"confirm_popup"}}}, "historico",
       "2024-05", "downloaded", ""},
      // A pop-up that closes while it is visited is skipped, not a failure.
      {"pop-up closes while visited", nullptr, {{"references", refs}, {"behaviours", {"popup_closes"}}}, "historico",
       "2024-05", "downloaded", ""},
      {"inline PDF", nullptr, {{"references", refs}, {"behaviours", {"download_inline"}}}, "historico", "2024-05",
       "downloaded", ""},
      {"oversized PDF", nullptr, {{"references", refs}, {"behaviours", {"download_oversized"}}}, "historico",
       "2024-05", "technical_failure", "O arquivo recebido nao e um PDF valido."},
      // Begun before the deadline, unfinished after it.
      {"download stalls past the deadline", nullptr,
       {{"references", refs}, {"behaviours", {"download_stall"}}, {"slow_ms", 8000}}, "historico", "2024-05",
       "technical_failure",
       "O portal nao entregou PDF em 70 segundos apos o pedido. Nenhum sucesso foi registrado.", 1, {},
       SHORT_DEADLINES.deadlines},
      // The list re-renders in another order after each download: each PDF
      // still carries its own bill's reference.
      {"postback between downloads", nullptr,
       {{"references", {"2024-05", "2024-04", "2024-03"}}, {"behaviours", {"postback"}}}, "historico", "",
       "downloaded", "", 3, {"2024-05", "2024-04", "2024-03"}},
      {"competence in fullwidth digits", nullptr, {{"references", refs}}, "segunda-via", "20\uff12\uff14-05",
       "downloaded", ""},
  };
  std::atomic<size_t> next{0};
  auto lane = [&] {
    for (size_t i; (i = next++) < per_unit.size();) {
      try {
        check_behaviour(per_unit[i]);
      } catch (const std::exception& failure) {
        ADD_FAILURE() << per_unit[i].name << ": " << failure.what();
      }
    }
  };
  std::thread second(lane);
  lane();
  second.join();
}

TEST_F(BrowserCollectorPortal, DialogsAreRecordedAsShown) {
  PortalCase& c = *current;
  c.portal_unit({{"behaviours", {"mismatch"}}});
  Outcome result = c.run(c.lease("segunda-via"));
  EXPECT_EQ(result.outcome, "registration_mismatch");
  EXPECT_EQ(result.message, MISMATCH_DIALOG);
  std::string text = c.file("portal-dialogs.private.json");
  EXPECT_NE(text.find("não foram encontrados"), std::string::npos) << text;  // UTF-8 as itself
  auto records = parse_json(text);
  ASSERT_TRUE(records && records->is_array() && records->size() == 1) << text;
  EXPECT_EQ((*records)[0]["message"], MISMATCH_DIALOG);
  EXPECT_TRUE(parse_iso8601((*records)[0]["at"].get<std::string>()).has_value());
  EXPECT_TRUE(c.observations.empty());
}

TEST_F(BrowserCollectorPortal, EmptySecondCopyListIsObservedAndNotAvailable) {
  PortalCase& c = *current;
  c.portal_unit({{"references", Json::array()}});
  Outcome result = c.run(c.lease("segunda-via"));
  EXPECT_EQ(result.outcome, "not_available") << result.message;
  EXPECT_EQ(result.message, "A referencia solicitada nao esta disponivel nesta consulta.");
  ASSERT_EQ(c.observations.size(), 1u);
  EXPECT_EQ(c.observations[0].second, "portal_empty_message");
  EXPECT_EQ(c.observations[0].first["faturas"], Json::array());
  EXPECT_NO_THROW(validate_observation(c.observations[0].first, c.observations[0].second));
}

TEST_F(BrowserCollectorPortal, FailureAfterABlockPageBeganIsASecurityChallenge) {
  // The list is read and observed; while the matrix call fails, the portal
  // begins to show its block page.
  PortalCase& c = *current;
  const Json listed = {{"references", {"2024-05"}}, {"behaviours", {"block_after_list"}}};
  c.portal_unit(listed);
  c.on_observe = [&c, listed] {
    Json blocking = listed;
    blocking["behaviours"].push_back("block");
    sim->admin("PUT", "/__admin/portal/units/" + c.uc, blocking);
  };
  c.observe_failure = "matriz fora do ar";
  bool shown = false;
  Outcome result = c.run(c.lease("segunda-via", "2024-05"), FAST, [&c, &shown] {
    // After the failed observation, hold the collector until the page says
    // its block page is on screen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.observations.empty() && !shown && std::chrono::steady_clock::now() < until) {
      shown = !c.events("block_shown").empty();
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(result.outcome, "security_challenge") << result.message;
  EXPECT_EQ(result.message, MSG_BLOCKED);
  EXPECT_NE(c.file("browser-error.private.txt").find("matriz fora do ar"), std::string::npos);
  EXPECT_TRUE(fs::exists(c.folder() / "last-page.private.png"));
}

TEST_F(BrowserCollectorPortal, BirthDateIsAnsweredInTheFieldsFormat) {
  struct Case {
    const char* field;
    const char* sent;
  } cases[] = {{"date", "1980-12-31"}, {"text", "31/12/1980"}};
  for (const auto& b : cases) {
    SCOPED_TRACE(b.field);
    PortalCase c;
    c.portal_unit({{"references", {"2024-05"}}, {"ask_birth_date", b.field}}, "31/12/1980");
    Outcome result = c.run(c.lease("historico", "2024-05", 1, "31/12/1980"));
    EXPECT_EQ(result.outcome, "downloaded") << result.message << "\n" << c.file("browser-error.private.txt");
    Json logins = c.events("login");
    ASSERT_EQ(logins.size(), 2u);  // asked once, answered once
    EXPECT_TRUE(logins[0]["nascimento"].is_null());
    EXPECT_EQ(logins[1]["nascimento"], b.sent);
    EXPECT_EQ(logins[1]["tipo_nascimento"], b.field);
  }

  // A lease without a birth date: three submissions, each ended when the
  // question shows, then the form is reported as stuck.
  PortalCase c;
  c.portal_unit({{"references", {"2024-05"}}, {"ask_birth_date", "text"}}, "31/12/1980");
  Outcome result = c.run(c.lease("historico", "2024-05"));
  EXPECT_EQ(result.outcome, "technical_failure");
  EXPECT_EQ(result.message, "O formulario continuou visivel apos tres envios e espera de 45 segundos por envio.");
  EXPECT_EQ(c.events("login").size(), 3u);
}

TEST_F(BrowserCollectorPortal, PortalSessionSurvivingOnTheProfileIsLoggedInAgain) {
  // The portal's cookie outlives the browser: the second run, for another UC,
  // arrives logged in as the first and must still fetch its own bill.
  portal_config({{"behaviours", {"persistent_session"}}});
  PortalCase& first = *current;
  first.portal_unit({{"references", {"2024-05"}}});
  PortalCase second;
  second.profile = first.dir / "profile";
  second.portal_unit({{"references", {"2024-04"}}});

  Outcome one = first.run(first.lease("historico", "2024-05"));
  ASSERT_EQ(one.outcome, "downloaded") << one.message << "\n" << first.file("browser-error.private.txt");
  Outcome two = second.run(second.lease("historico", "2024-04"));
  ASSERT_EQ(two.outcome, "downloaded") << two.message << "\n" << second.file("browser-error.private.txt");

  Json logins = second.events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["session_uc"], first.uc);  // the session did survive
  EXPECT_NE(second.file("2024-04.pdf").find("Fatura UC " + second.uc + " referencia 2024-04"), std::string::npos);
  EXPECT_TRUE(first.events("download").size() == 1 && second.events("download").size() == 1);
}

TEST_F(BrowserCollectorPortal, ScopeKeepsOneBrowserForAListOfJobsEachOnACleanPage) {
  const fs::path profile = current->dir / "shared-profile";
  std::vector<std::unique_ptr<PortalCase>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_unique<PortalCase>());
    jobs.back()->profile = profile;
    jobs.back()->portal_unit({{"references", {"2024-05"}}});
  }
  auto downloads = [](PortalCase& c) {
    Outcome result = c.run(c.lease("historico", "2024-05"));
    EXPECT_EQ(result.outcome, "downloaded") << result.message << "\n" << c.file("browser-error.private.txt");
    EXPECT_NE(c.file("2024-05.pdf").find("Fatura UC " + c.uc + " referencia 2024-05"), std::string::npos);
  };
  {
    IsolatedBrowserScope scope;
    downloads(*jobs[0]);
    ASSERT_NE(scope.browser(), nullptr);
    const long first_pid = scope.browser()->pid();
    // Between jobs nothing of the last one runs: one blank page.
    auto pages = scope.browser()->pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]->url(), "about:blank");

    // A tab left on the portal, holding a session of its own.
    PageRef leftover = scope.browser()->new_page();
    leftover->navigate(BrowserCollector::home_url(), 30000);
    downloads(*jobs[1]);
    EXPECT_EQ(scope.browser()->pid(), first_pid);
    EXPECT_EQ(scope.launches(), 1);
    EXPECT_TRUE(leftover->is_closed());
    // The portal saw a newcomer, as after a browser start: no session of an
    // earlier job or tab came along.
    Json logins = jobs[1]->events("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0]["session_uc"].is_null()) << logins[0].dump();

    // A browser that went away between jobs is replaced for the next one.
    ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (scope.browser()->is_connected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    downloads(*jobs[2]);
    EXPECT_EQ(scope.launches(), 2);
    EXPECT_NE(scope.browser()->pid(), first_pid);
    EXPECT_GT(test::processes_mentioning(utf8_from_path(profile)), 0);
  }
  // The scope's end closes the browser, helpers and all.
  EXPECT_EQ(test::processes_left_mentioning(utf8_from_path(profile)), 0);
}

TEST_F(BrowserCollectorPortal, ScopeKeepsTheCookiesThatOutliveABrowser) {
  // A cookie with an expiry survives from one job to the next, as it does
  // across browser starts on the profile.
  portal_config({{"behaviours", {"persistent_session"}}});
  PortalCase& first = *current;
  first.profile = first.dir / "profile";
  first.portal_unit({{"references", {"2024-05"}}});
  PortalCase second;
  second.profile = first.profile;
  second.portal_unit({{"references", {"2024-04"}}});
  IsolatedBrowserScope scope;
  Outcome one = first.run(first.lease("historico", "2024-05"));
  ASSERT_EQ(one.outcome, "downloaded") << one.message << "\n" << first.file("browser-error.private.txt");
  Outcome two = second.run(second.lease("historico", "2024-04"));
  ASSERT_EQ(two.outcome, "downloaded") << two.message << "\n" << second.file("browser-error.private.txt");
  EXPECT_EQ(scope.launches(), 1);
  Json logins = second.events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["session_uc"], first.uc);
}

TEST_F(BrowserCollectorPortal, EvidenceThatCannotBeWrittenNeverReplacesTheFailure) {
  PortalCase& c = *current;
  c.portal_unit({{"references", {"2024-05"}}, {"behaviours", {"no_rows"}}});
  // A folder where the failure text would go: writing it fails.
  fs::create_directories(c.folder() / "browser-error.private.txt");
  Outcome result = c.run(c.lease("historico", "2024-05"));
  EXPECT_EQ(result.outcome, "technical_failure");
  EXPECT_EQ(result.message, "Pagina sem linhas nem mensagem explicita de ausencia. Nao sera registrada como sem fatura.");
  EXPECT_TRUE(fs::exists(c.folder() / "last-page.private.png"));  // what could be written was
}

TEST_F(BrowserCollectorPortal, StopRequestEndsAWait) {
  // The home page never offers its form: without the stop the collector
  // would wait out its full minute.
  PortalCase& c = *current;
  portal_config({{"behaviours", {"no_form"}}});
  c.portal_unit({{"references", {"2024-05"}}});
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  Outcome result = c.run(c.lease("segunda-via"), CollectorTiming{}, [&stop] {
    if (stop) throw PortalResult(std::string(OUTCOME_CANCELLED), CANCELLED_BY_USER);
  });
  stopper.join();
  EXPECT_EQ(result.outcome, "cancelled");
  EXPECT_EQ(result.message, CANCELLED_BY_USER);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // long before the minute
  EXPECT_TRUE(c.events("login").empty());
}

TEST_F(BrowserCollectorPortal, MissingChromeIsATechnicalFailure) {
  PortalCase& c = *current;
  const char* chrome = std::getenv("ARVENDO_CHROME");
  std::string saved = chrome ? chrome : "";
  ::setenv("ARVENDO_CHROME", (c.dir / "no-chrome").c_str(), 1);
  Outcome result = c.run(c.lease("segunda-via"));
  if (saved.empty()) {
    ::unsetenv("ARVENDO_CHROME");
  } else {
    ::setenv("ARVENDO_CHROME", saved.c_str(), 1);
  }
  EXPECT_EQ(result.outcome, "technical_failure");
  EXPECT_EQ(result.message, "Google Chrome nao encontrado neste computador.");
  EXPECT_TRUE(fs::is_directory(c.folder()));
}

}  // namespace
