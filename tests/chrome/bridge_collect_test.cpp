// collect_in_chrome with its real bridge session, fed by a stand-in for the
// extension that speaks through the real native host: what each report of the
// extension makes of the job, the observation sent once and first, the PDF
// staged, the launch page opened and reopened, and the deadlines.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "bridge_support.h"
#include "chrome/collect.h"
#include "collectors/staging.h"
#include "common/crypto.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/secret_store.h"
#include "scratch.h"
#include "support/windows_skips.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::chrome_testing;
using namespace std::chrono_literals;

namespace {

// Builds the lease every test here collects for. The ids, tenant, UC and holder are fixed, and it
// expires ten minutes after now. Mode, competence and history count vary by test: "historico" with
// an empty competence and a count of 3 is the case the bridge refuses before opening Chrome.
Lease make_lease(const std::string& mode = "segunda-via", const std::string& competence = "2024-06",
                 int history_count = 1) {
  return Lease("lease-1", "job-1", "VORELIA", "12345678", mode, utc_now() + 10min, 3,
               Holder{"Maria da Silva", "12345678901", "31/12/1980"}, competence, history_count);
}

// A complete snapshot with no invoice rows. Its observed_at uses the "Z" form, which the bridge
// hands back as "+00:00" once it has validated the snapshot.
const Json SNAPSHOT{{"schema_version", 1},
                    {"source", "equatorial_segunda_via"},
                    {"observed_at", "2024-06-10T12:00:00Z"},
                    {"complete", true},
                    {"faturas", Json::array()}};

// What one collection gave: a result, or the failure's class and message.
struct Ending {
  // Empty whenever collect_in_chrome threw; failure then holds the text the cases compare against.
  std::optional<ChromeCollectionResult> result;
  std::string failure;  // "PortalResult technical_failure: ...", "ChromeConnectionError: ..."
};

// Each test gets its own scratch folder, native-host client and recording Chrome script. The
// session file, the launch log and the Downloads folder therefore never leak between tests.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A shell script stands in for Chrome here, so the test is skipped wherever windows_skip
    // reports a reason for that.
    if (auto why = test::windows_skip(test::WindowsSkip::shell_script_stand_ins)) GTEST_SKIP() << *why;
    // collect_in_chrome starts whatever ARVENDO_CHROME names, so every launch lands in the
    // RecordingChrome log instead of a real browser.
    set_environment("ARVENDO_CHROME", utf8_from_path(chrome_.script()));
    fs::create_directories(folder_);
  }
  void TearDown() override { unset_environment("ARVENDO_CHROME"); }

  // Shortened timings, so that retries and deadlines happen within a test run: the relaunch fires
  // after 300 ms where the bridge's own delay is about 3 s, and the bridge is polled every 20 ms.
  ChromeCollectOptions fast() const {
    ChromeCollectOptions options;
    options.connect = 20s;
    options.overall = 60s;
    options.poll = 20ms;
    options.bridge.relaunch_delay = 300ms;
    return options;
  }

  // Runs the collection while `extension` plays the extension's part.
  Ending collect(const Lease& lease, const std::function<void()>& extension, bool launch = false,
                 ChromeCollectOptions options = {}) {
    // Options whose connect is still 60 s are treated as "none given" and replaced by fast(). Any
    // tuned set, such as one with connect at 300 ms, passes through unchanged.
    if (options.connect == 60s) options = fast();
    std::jthread side(extension);
    Ending ending;
    try {
      // The callbacks, in order: events are stored as strings; the stop check is polled;
      // observations are recorded; status texts are stored. The launch flag decides whether Chrome
      // is started with the launch page.
      ending.result = collect_in_chrome(
          [this](UiEvent e) { events_.push_back(std::any_cast<std::string>(e.value)); }, lease, folder_,
          [this] {
            // stop_ is set from the extension thread. The next poll throws the same cancellation a
            // user stop would, which AStopEndsTheCollectionAndTheSession expects.
            if (stop_) throw PortalResult("cancelled", "Coleta interrompida pelo usuario.");
          },
          [this](const Json& snapshot, const Json& evidence) {
            // Recording each forwarded observation lets the cases count them: one for a
            // second-copy absence with evidence, none otherwise.
            observed_.emplace_back(snapshot, evidence);
            return Json::object();
          },
          [this](const std::string& text) { statuses_.push_back(text); }, false, launch, options);
    } catch (const PortalResult& ended) {
      // The string has the form "PortalResult <outcome>: <message>", exactly as the expected
      // failures in the cases are written.
      ending.failure = "PortalResult " + ended.outcome + ": " + ended.what();
    } catch (const NamedError& failed) {
      // Other errors, such as a ChromeConnectionError, are prefixed with their class name instead
      // of an outcome.
      ending.failure = std::string(failed.class_name()) + ": " + failed.what();
    }
    return ending;
  }

  // The extension without a ticket: asks until the session hands out its task.
  std::string take_task() {
    std::string session;
    eventually([&] {
      Json reply = host_.task();
      if (reply.value("ok", false) == true && reply.contains("session")) session = reply["session"];
      return !session.empty();
    });
    return session;
  }
  // Returns true as soon as test passes and false once the limit has passed, checking every 20 ms.
  template <typename Test>
  static bool eventually(Test test, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!test()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A finished download in Chrome's download folder.
  Json downloaded(long long id, const std::string& bytes) {
    // The file is really written, because the bridge checks that the recorded size matches the
    // file on disk.
    fs::path file = scratch_ / "Downloads" / ("fatura-" + std::to_string(id) + ".pdf");
    write_bytes(file, bytes);
    // The record carries the fields dispatch checks: state "complete", danger "safe", a size equal
    // to the bytes, a start time of now, and the portal's origin.
    return Json{{"id", id},
                {"size", static_cast<long long>(bytes.size())},
                {"state", "complete"},
                {"danger", "safe"},
                {"filename", utf8_from_path(file)},
                {"started_at", format_iso8601(utc_now())},
                {"source_origin", PORTAL_ORIGIN()}};
  }

  Scratch scratch_;
  HostClient host_;
  RecordingChrome chrome_{scratch_ / "chrome"};
  fs::path folder_ = scratch_ / "work";
  std::vector<std::string> events_;
  std::vector<std::string> statuses_;
  std::vector<std::pair<Json, Json>> observed_;
  // Atomic because the extension thread writes it while the collection thread reads it in the stop
  // check.
  std::atomic<bool> stop_{false};
};

TEST_F(Collect, ExtensionReportsBecomeTheJobsResult) {
  struct Case {
    const char* name;
    Lease lease;
    std::vector<std::pair<std::string, Json>> reports;
    const char* failure;  // empty: a result
    const char* outcome;
    bool closed;
    const char* reason;
    size_t observed;
  };
  // An observation whose evidence is the portal's empty message. It is what lets a second-copy
  // "not_available" stand as a result instead of a failure.
  const Json observation{{"snapshot", SNAPSHOT}, {"evidence", "portal_empty_message"}};
  const Case cases[] = {
      {"absence with the portal's evidence", make_lease(),
       {{"observation", observation}, {"outcome", {{"outcome", "not_available"}, {"session_closed", false}}}},
       "", "not_available", false, "", 1},
      {"absence without evidence", make_lease(),
       {{"outcome", {{"outcome", "not_available"}, {"session_closed", true}}}},
       "PortalResult technical_failure: Ausencia sem evidencia do portal. Nenhuma ausencia registrada.", "", false, "", 0},
      {"absence in the history needs no observation", make_lease("historico", "2023-01"),
       {{"outcome", {{"outcome", "not_available"}, {"session_closed", true}}}}, "", "not_available", true, "", 0},
      {"a failure after a known stage", make_lease(),
       {{"stage", {{"code", "invoice_list"}}}, {"outcome", {{"outcome", "technical_failure"}}}},
       "PortalResult technical_failure: O Chrome nao concluiu a etapa: consulta da lista de faturas.", "", false, "", 0},
      {"a failure before any stage", make_lease(), {{"outcome", {{"outcome", "technical_failure"}, {"reason", "unknown"}}}},
       "PortalResult technical_failure: O Chrome nao concluiu a etapa: conexao local.", "", false, "", 0},
      {"a form that did not keep the document", make_lease(),
       {{"stage", {{"code", "login_fill"}}}, {"outcome", {{"outcome", "technical_failure"}, {"reason", "fill_document"}}}},
       "PortalResult technical_failure: O CPF/CNPJ nao permaneceu preenchido.", "", false, "", 0},
      {"another UC in the portal session", make_lease(),
       {{"outcome", {{"outcome", "technical_failure"}, {"reason", "uc_mismatch"}, {"session_closed", true}}}}, "",
       "technical_failure", true, "uc_mismatch", 0},
      {"cancelled in the extension", make_lease(), {{"outcome", {{"outcome", "cancelled"}}}},
       "PortalResult cancelled: Coleta interrompida na extensao.", "", false, "", 0},
      {"a block page", make_lease(), {{"stage", {{"code", "login_form"}}}, {"blocked", Json::object()}},
       "PortalResult security_challenge: O portal exibiu bloqueio/desafio no Chrome. Coleta encerrada sem nova tentativa.",
       "", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that the count below covers only this collection; events_ and statuses_
    // keep accumulating across cases.
    observed_.clear();
    Ending ending = collect(c.lease, [&] {
      std::string session = take_task();
      for (const auto& [op, fields] : c.reports) host_.op(session, op, fields);
    });
    EXPECT_EQ(ending.failure, c.failure);
    // These fields are checked only when the case expects a result. A case that expects a failure
    // has already been judged by its text.
    if (*c.failure == '\0' && ending.result) {
      EXPECT_EQ(ending.result->outcome, c.outcome);
      EXPECT_EQ(ending.result->session_closed, c.closed);
      EXPECT_EQ(ending.result->failure_reason, c.reason);
      // No case here sends a download, so nothing may be staged.
      EXPECT_TRUE(ending.result->files.empty());
    }
    EXPECT_EQ(observed_.size(), c.observed);
    // Checked after both results and failures, since the session file must be gone on every way
    // out of collect_in_chrome.
    EXPECT_FALSE(fs::exists(scratch_.bridge_root() / "session.dpapi")) << "the session closes on every way out";
  }
}

// The order matters: observation, then arm for the requested month, then the stage, then the
// download. The PDF is copied into folder_ under its SHA-256 with a provenance file beside it, and
// the observation reaches the forwarder before the result is returned.
TEST_F(Collect, TheDownloadedPdfIsStagedAfterTheObservationWasForwarded) {
  const std::string pdf = "%PDF-1.4\n% fatura 2024-06\n%%EOF\n";
  Json snapshot = SNAPSHOT;
  snapshot["faturas"] = {{{"referencia", "2024-06"}, {"valor", "135,45"}, {"vencimento", ""}}};
  Ending ending = collect(make_lease(), [&] {
    std::string session = take_task();
    host_.op(session, "observation", {{"snapshot", snapshot}, {"evidence", "invoice_rows"}});
    host_.op(session, "arm", {{"reference", "2024-06"}});
    host_.op(session, "stage", {{"code", "pdf_download"}});
    host_.op(session, "download", {{"download", downloaded(4, pdf)}, {"session_closed", false}});
  });
  ASSERT_TRUE(ending.result) << ending.failure;
  EXPECT_EQ(ending.result->outcome, "downloaded");
  EXPECT_FALSE(ending.result->session_closed);
  ASSERT_EQ(ending.result->files.size(), 1u);
  EXPECT_EQ(ending.result->files[0], folder_ / ("chrome-" + sha256_hex(pdf) + ".pdf"));
  EXPECT_EQ(read_bytes(ending.result->files[0]), pdf);
  Json provenance = parse_json(read_bytes(folder_ / ("chrome-" + sha256_hex(pdf) + ".provenance.json"))).value();
  EXPECT_EQ(provenance["collection_method"], "automated_browser");
  EXPECT_EQ(provenance["browser_automated"], true);
  ASSERT_EQ(observed_.size(), 1u);
  // The forwarder received the validated snapshot, whose "Z" time has been rewritten as "+00:00".
  EXPECT_EQ(observed_[0].first["observed_at"], "2024-06-10T12:00:00+00:00");
  EXPECT_EQ(observed_[0].second, "invoice_rows");
  EXPECT_EQ(statuses_, std::vector<std::string>{"Conectando a extensao ao Chrome..."});
  EXPECT_EQ(events_, (std::vector<std::string>{"Chrome conectado. Executando a tarefa autorizada.",
                                                "Chrome: conclusao do download."}));
  EXPECT_TRUE(fs::exists(scratch_ / "Downloads" / "fatura-4.pdf")) << "the source stays where Chrome put it";
}

TEST_F(Collect, ALaunchPageOfAnotherVersionIsReopenedOnceWithTheSameTicket) {
  // The extension does not ask for a task by itself here. It waits until the recorded Chrome start
  // shows a ticket, then asks with an older version, as an extension still awaiting reload would.
  Ending ending = collect(make_lease(), [&] {
    ASSERT_TRUE(eventually([&] { return chrome_.ticket(0).has_value(); }));
    std::string ticket = *chrome_.ticket(0);
    EXPECT_EQ(host_.task("0.2.19", ticket)["update_required"], true);
    // About 3 s later (shortened here) the page is opened again.
    ASSERT_TRUE(eventually([&] { return chrome_.starts().size() == 2; }));
    EXPECT_EQ(chrome_.ticket(1), ticket);
    // A second stale request gets the same answer but schedules no further start.
    EXPECT_EQ(host_.task("0.2.19", ticket)["update_required"], true);
    // The reloaded extension still holds a ticket that is not spent.
    std::string session = host_.task(build::VERSION, ticket).value("session", "");
    host_.op(session, "outcome", {{"outcome", "cancelled"}});
  }, true);
  EXPECT_EQ(ending.failure, "PortalResult cancelled: Coleta interrompida na extensao.");
  EXPECT_EQ(chrome_.starts().size(), 2u) << "one relaunch per session";
}

// The reloading extension was not ready for the first reopening, whose page
// then never asked: the page keeps being reopened until the extension asks,
// and not once more after it connected.
TEST_F(Collect, ALaunchPageNobodyAnsweredAfterAReloadIsReopenedUntilTheExtensionAsks) {
  // The page is reopened every relaunch period while nobody with the right version asks, at least
  // three times here before the extension connects. starts_when_connected captures the count at
  // the moment the session is taken.
  size_t starts_when_connected = 0;
  Ending ending = collect(make_lease(), [&] {
    ASSERT_TRUE(eventually([&] { return chrome_.ticket(0).has_value(); }));
    std::string ticket = *chrome_.ticket(0);
    EXPECT_EQ(host_.task("0.2.19", ticket)["update_required"], true);
    ASSERT_TRUE(eventually([&] { return chrome_.starts().size() >= 3; }));
    std::string session = host_.task(build::VERSION, ticket).value("session", "");
    starts_when_connected = chrome_.starts().size();
    // 700 ms spans two 300 ms relaunch periods, so any reopening scheduled after the connection
    // would show up in the log.
    std::this_thread::sleep_for(700ms);  // two reopening periods, to see none follows
    host_.op(session, "outcome", {{"outcome", "cancelled"}});
  }, true);
  EXPECT_EQ(ending.failure, "PortalResult cancelled: Coleta interrompida na extensao.");
  // One start may still be on its way into the log when the task is accepted.
  EXPECT_LE(chrome_.starts().size(), starts_when_connected + 1);
  // Every reopening carries the first ticket, so whichever page finally loads can claim the task.
  for (size_t i = 0; i < chrome_.starts().size(); ++i) EXPECT_EQ(chrome_.ticket(i), chrome_.ticket(0));
}

TEST_F(Collect, HistoryWithSeveralReferencesNeedsACompetenceBeforeAnythingOpens) {
  ChromeCollectOptions options = fast();
  options.connect = 300ms;
  // With three history references and no competence, the job fails before Chrome starts and before
  // the bridge root is even created.
  Ending refused = collect(make_lease("historico", "", 3), [] {}, true, options);
  EXPECT_EQ(refused.failure,
            "PortalResult technical_failure: No Chrome local, selecione uma referencia por tarefa de historico.");
  EXPECT_TRUE(chrome_.starts().empty());
  EXPECT_FALSE(fs::exists(scratch_.bridge_root()));

  // With a competence it proceeds: Chrome opens the launch page, and with no
  // extension answering the wait for the connection runs out.
  auto before = std::chrono::steady_clock::now();
  Ending unanswered = collect(make_lease("historico", "2023-05", 3), [] {}, true, options);
  // With a competence, the launch page opens once and the failure comes only after the 300 ms
  // connect wait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(unanswered.failure,
            "ChromeConnectionError: A extensao nao se conectou ao aplicativo em 60 segundos. Lote interrompido sem "
            "tentar as outras UCs. Confira Configurar Chrome.");
  ASSERT_EQ(chrome_.starts().size(), 1u);
  EXPECT_TRUE(chrome_.ticket(0));
  EXPECT_FALSE(fs::exists(scratch_.bridge_root() / "session.dpapi"));
}

TEST_F(Collect, WithoutLaunchNoChromeIsStartedAndTheConnectionWaitEnds) {
  ChromeCollectOptions options = fast();
  options.connect = 300ms;
  Ending ending = collect(make_lease(), [] {}, false, options);
  // Only the error class is checked, through the prefix at position 0; with launch false nothing
  // may be started.
  EXPECT_EQ(ending.failure.rfind("ChromeConnectionError: ", 0), 0u) << ending.failure;
  EXPECT_TRUE(chrome_.starts().empty());
}

TEST_F(Collect, AConnectedExtensionThatNeverFinishesRunsIntoTheOverallLimit) {
  ChromeCollectOptions options = fast();
  // The extension reports one stage and then stays silent. The job ends at the 5 s overall limit
  // with the overall-limit failure text.
  options.overall = 5s;
  Ending ending = collect(make_lease(), [&] {
    std::string session = take_task();
    host_.op(session, "stage", {{"code", "login_form"}});
  }, false, options);
  EXPECT_EQ(ending.failure,
            "PortalResult technical_failure: A extensao nao concluiu a coleta em 10 minutos. Nenhum sucesso registrado.");
}

// An extension that stops being heard before its decisive report (it gave
// up re-sending it, or Chrome went away) ends the job as a failed local link
// long before the overall limit; one that keeps pinging is waited for.
TEST_F(Collect, AnExtensionThatFallsSilentBeforeItsReportEndsAsAFailedLocalLink) {
  ChromeCollectOptions options = fast();
  // A silence of 1.5 s ends a quiet session long before the 60 s overall limit of fast(); the
  // check allows anything under half of it.
  options.silence = 1500ms;
  auto before = std::chrono::steady_clock::now();
  Ending silent = collect(make_lease(), [&] {
    std::string session = take_task();
    host_.op(session, "stage", {{"code", "invoice_list"}});
  }, false, options);
  EXPECT_EQ(silent.failure, std::string("ChromeConnectionError: ") + LOCAL_CONNECTION_FAILED_TEXT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, options.overall / 2);
  EXPECT_FALSE(fs::exists(scratch_.bridge_root() / "session.dpapi"));

  Ending pinging = collect(make_lease(), [&] {
    std::string session = take_task();
    // Three silences' worth of time, never one silence without a ping.
    for (auto end = std::chrono::steady_clock::now() + 3 * options.silence; std::chrono::steady_clock::now() < end;) {
      EXPECT_EQ(host_.op(session, "ping")["ok"], true);
      std::this_thread::sleep_for(300ms);
    }
    host_.op(session, "outcome", {{"outcome", "cancelled"}});
  }, false, options);
  EXPECT_EQ(pinging.failure, "PortalResult cancelled: Coleta interrompida na extensao.");
}

TEST_F(Collect, AStopEndsTheCollectionAndTheSession) {
  Ending ending = collect(make_lease(), [&] {
    std::string session = take_task();
    // The stop is raised after the session was handed out, so both the collection and the open
    // session must end.
    stop_ = true;
  });
  EXPECT_EQ(ending.failure, "PortalResult cancelled: Coleta interrompida pelo usuario.");
  EXPECT_FALSE(fs::exists(scratch_.bridge_root() / "session.dpapi"));
}

TEST(OpenChromeCollection, RefusesABadTicketAndAMissingChrome) {
  // A 47-character ticket, an uppercase one and one with a letter past 'f' are each refused with
  // the same message before any start is tried.
  for (const std::string& ticket : {std::string(47, 'a'), std::string(48, 'A'), std::string(48, 'g')}) {
    try {
      open_chrome_collection(ticket);
      ADD_FAILURE() << ticket;
    } catch (const ProtocolError& refused) {
      EXPECT_STREQ(refused.what(), "Identificador de inicio invalido.");
    }
  }
  Scratch scratch;
  // A path with nothing behind it makes opening fail with "Chrome not found". This test sets and
  // clears the variable itself, since it has no fixture.
  set_environment("ARVENDO_CHROME", utf8_from_path(scratch / "no-chrome-here"));
  try {
    open_chrome_collection(std::string(48, 'a'));
    ADD_FAILURE() << "started without Chrome";
  } catch (const ProtocolError& refused) {
    EXPECT_STREQ(refused.what(), "Chrome nao encontrado neste computador.");
  }
  unset_environment("ARVENDO_CHROME");
}

// Setup recorded the profile that holds the extension: the page opens there.
TEST(OpenChromeCollection, OpensTheLaunchPageInTheRecordedProfile) {
  if (auto why = test::windows_skip(test::WindowsSkip::shell_script_stand_ins)) GTEST_SKIP() << *why;
  Scratch scratch;
  RecordingChrome chrome(scratch / "chrome");
  set_environment("ARVENDO_CHROME", utf8_from_path(chrome.script()));
  // Chrome outlives us by design; wait for what it wrote.
  auto started = [&](size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 30s; chrome.starts().size() < count;) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const std::string ticket(48, 'c');
  open_chrome_collection(ticket);
  ASSERT_TRUE(started(1));
  fs::create_directories(scratch.bridge_root());
  // The profile setting is read on each open, so only the second start gets the
  // --profile-directory flag, placed before --new-tab.
  write_text_file(scratch.bridge_root() / "chrome-settings.json", "{\"profile_directory\": \"Profile 1\"}");
  open_chrome_collection(ticket);
  ASSERT_TRUE(started(2));
  unset_environment("ARVENDO_CHROME");
  const std::string page = EXTENSION_ORIGIN() + "launch.html#" + ticket;
  EXPECT_EQ(chrome.starts(), (std::vector<std::string>{"--new-tab " + page, "--profile-directory=Profile 1 --new-tab " + page}));
}

TEST_F(Collect, ALaunchPageThatNeverArrivesIsOpenedAgainUntilOneDoes) {
  // A Chrome that was closed: the first pages it opens never reach us.
  ChromeCollectOptions options = fast();
  // The launch is retried with a doubling wait while no page asks. The third start's page answers,
  // and the log must stop at three starts.
  options.launch_retry = 500ms;  // then 1 s, then 2 s: room for the page to arrive
  Ending ending = collect(make_lease(), [&] {
    ASSERT_TRUE(eventually([&] { return chrome_.starts().size() == 3; }));
    // The session is claimed with the third start's ticket. The checks below confirm it is the
    // same ticket all three starts carried.
    std::string session = host_.task(build::VERSION, *chrome_.ticket(2)).value("session", "");
    host_.op(session, "outcome", {{"outcome", "cancelled"}});
  }, true, options);
  EXPECT_EQ(ending.failure, "PortalResult cancelled: Coleta interrompida na extensao.");
  ASSERT_EQ(chrome_.starts().size(), 3u) << "none once the page arrived";
  EXPECT_EQ(chrome_.ticket(0), chrome_.ticket(1));
  EXPECT_EQ(chrome_.ticket(0), chrome_.ticket(2));
}

}  // namespace
