// What the journal lets in and what finish accepts: collector results that a
// completion would refuse on every retry never enter it, journals are read
// strictly, a completion answer that contradicts the journal writes no
// receipt, and a lease the matrix gave to another device ends the journal for
// good instead of blocking the tenant.
#include <atomic>

#include "common/time.h"
#include "runtime_support.h"
#include "support/links.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class Journal : public RuntimeFixture {
 protected:
  // The folder of the job's lease.
  fs::path folder_of(const std::string& job) {
    for (const auto& entry : fs::directory_iterator(spool()))
      if (journal(entry.path())["lease"]["job_id"] == job) return entry.path();
    ADD_FAILURE() << "no work folder for " << job;
    return {};
  }
  // The idempotency keys of the completions sent since the last clear.
  std::vector<std::string> completion_keys() {
    std::vector<std::string> keys;
    for (const auto& r : sim_->requests())
      if (r.value("path", "") == "/oauth/local-agent/leases/complete") keys.push_back(r.value("idempotency_key", ""));
    return keys;
  }
};

ManualCollector manual_pdf() {
  return [](const Lease&, const fs::path& folder, const CheckCallback&) { return Paths{put_pdf(folder, "manual")}; };
}

}  // namespace

// Collector results the matrix could never accept are refused before the
// journal leaves browser_running, so a stop can still turn the attempt into a
// cancellation that completes.
TEST_F(Journal, CollectorResultsACompletionWouldRefuseNeverEnterTheJournal) {
  auto runtime = logged_in();
  fs::path outside = home_ / "outside.pdf";
  write_text_file(outside, pdf_bytes("outside"));
  struct Case {
    std::string what;
    DefaultCollector collector;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no file", [](auto&&...) { return Paths{}; }, "Coleta sem PDF nao pode ser registrada como baixada."},
      {"outcome outside the seven",
       [](auto&&...) -> Paths { throw PortalResult("talvez", "Resultado estranho."); }, "Resultado de coleta invalido."},
      {"file outside the work folder", [&](auto&&...) { return Paths{outside}; },
       "Arquivo fora da pasta de trabalho autorizada."},
      {"not a PDF",
       [](const Lease&, const fs::path& folder, auto&&...) {
         write_text_file(folder / "2024-05.pdf", "<html>erro</html>");
         return Paths{folder / "2024-05.pdf"};
       },
       "PDF invalido ou maior que 25 MB."},
      {"more files than one completion takes",
       [](const Lease&, const fs::path& folder, auto&&...) {
         Paths files;
         for (int i = 0; i < 13; ++i) files.push_back(put_pdf(folder, "page " + std::to_string(i)));
         return files;
       },
       "Limite de PDFs excedido."},
  };
  // The rows that plant a link or junction in the work folder, where this
  // system can make one (tried once beside the file first).
  if (planted(make_link(outside, home_ / "a-link"), "link to a file outside"))
    cases.push_back({"link to a file outside",
                     [&](const Lease&, const fs::path& folder, auto&&...) {
                       EXPECT_FALSE(make_link(outside, folder / "2024-05.pdf"));
                       return Paths{folder / "2024-05.pdf"};
                     },
                     "Arquivo fora da pasta de trabalho autorizada."});
  fs::create_directories(home_ / "fora");
  write_text_file(home_ / "fora" / "outside.pdf", pdf_bytes("outside"));
  if (planted(make_junction(home_ / "fora", home_ / "a-junction"), "junction in the middle", true))
    cases.push_back({"junction in the middle",
                     [&](const Lease&, const fs::path& folder, auto&&...) {
                       EXPECT_FALSE(make_junction(home_ / "fora", folder / "pasta"));
                       return Paths{folder / "pasta" / "outside.pdf"};
                     },
                     "Arquivo fora da pasta de trabalho autorizada."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string job = seed();
    runtime->options.default_collector = c.collector;
    EXPECT_EQ(failure_of([&] { runtime->run_one(job); }), c.message);
    fs::path folder = folder_of(job);
    EXPECT_EQ(journal(folder)["phase"], "browser_running");
    EXPECT_EQ(journal(folder)["files"], Json::array());

    EXPECT_EQ(runtime->stop_and_release()["paused"], 1);
    runtime->stop->clear();
    Json result = runtime->run_one(job);
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(result["outcome"], "cancelled");
    EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
  }
  EXPECT_TRUE(sim_->uploads().empty());
}

// The assisted pilot is the matrix's only tenant for user-selected PDFs: a
// manual collection elsewhere is refused before anything is leased.
TEST_F(Journal, ManualCollectionOutsideThePilotClaimsNothing) {
  auto runtime = logged_in("QSD", Json{{"assisted_pdf", true}});
  std::string job = seed("QSD");
  EXPECT_EQ(failure_of([&] { runtime->run_one(job, manual_pdf()); }), "Resultado nao permitido no piloto assistido.");
  EXPECT_TRUE(sim_->leases().empty());
  EXPECT_FALSE(fs::exists(spool("QSD")));
}

// Planted journals with a field of the wrong kind: both the job walk and the
// stop refuse them with their own text, claim nothing and change nothing.
TEST_F(Journal, FieldsOfTheWrongTypeAreRefusedAndSetAside) {
  auto runtime = logged_in();
  std::string job = seed();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) {
    return Paths{put_pdf(folder, "kept")};
  };
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"}, {"kind", "status"}, {"status", 503}});
  EXPECT_THROW(runtime->run_one(job), MatrixUnavailable);
  fs::path file = folder_of(job) / "result.private.json";
  const Json good = read_json_file(file).value();
  ASSERT_EQ(good["phase"], "complete");
  size_t leases = sim_->leases().size();

  struct Case {
    std::string what;
    std::function<void(Json&)> damage;
  };
  std::vector<Case> cases = {
      {"upload id not a text", [](Json& j) { j["uploaded_ids"] = Json::array({7}); }},
      {"upload ids not a list", [](Json& j) { j["uploaded_ids"] = "upl-1"; }},
      {"file name not a text", [](Json& j) { j["files"] = Json::array({1}); }},
      {"phase a number", [](Json& j) { j["phase"] = 3; }},
      {"phase unknown", [](Json& j) { j["phase"] = "elsewhere"; }},
      {"outcome outside the seven", [](Json& j) { j["outcome"] = "maybe"; }},
      {"request id a number", [](Json& j) { j["request_id"] = 5; }},
      {"detail null", [](Json& j) { j["detail"] = nullptr; }},
      {"method unknown", [](Json& j) { j["collection_method"] = "robot"; }},
      {"flag a text", [](Json& j) { j["pdf_rejected"] = "yes"; }},
      {"pause instant a number", [](Json& j) { j["local_pause"] = {{"at", 1}, {"reason", "user_stop"}, {"matrix_confirmed", false}}; }},
      {"fence a boolean", [](Json& j) { j["lease"]["fence"] = true; }},
      {"fence a text", [](Json& j) { j["lease"]["fence"] = "3"; }},
      {"holder a text", [](Json& j) { j["lease"]["holder"] = "Maria"; }},
      {"expiry without offset", [](Json& j) { j["lease"]["expires_at"] = "2030-01-01T00:00:00"; }},
      {"lease without competence", [](Json& j) { j["lease"].erase("competence"); }},
      {"key of no journal", [](Json& j) { j["surprise"] = 1; }},
      {"a list", [](Json& j) { j = Json::array({j}); }},
  };
  // Each refused journal is set aside whole, by the walk or the stop, and
  // blocks nothing; put back, the next case damages it again.
  const fs::path folder = file.parent_path();
  const fs::path aside = home_ / "Arvendo" / "VORELIA" / "set-aside" / folder.filename();
  auto refused = [&](const std::string& planted, bool by_stop) {
    if (by_stop) {
      EXPECT_EQ(runtime->stop_and_release()["paused"], 0);
      runtime->stop->clear();
    } else {
      EXPECT_EQ(runtime->run_one()["status"], "no_eligible_job") << "its job is still leased to this computer";
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(read_file(aside / "result.private.json"), planted);
    EXPECT_EQ(read_file(aside / good["files"][0].get<std::string>()).has_value(), true);
    fs::rename(aside, folder);
  };
  bool by_stop = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json damaged = good;
    c.damage(damaged);
    write_json_file(file, damaged);
    refused(read_file(file).value(), by_stop = !by_stop);
  }
  write_text_file(file, "{\"phase\": ");
  refused("{\"phase\": ", false);
  EXPECT_EQ(sim_->leases().size(), leases);

  write_json_file(file, good);
  EXPECT_EQ(runtime->run_one()["accepted"], true);
}

// An upload answer whose id is not a text is refused before the journal
// records it; the next execution uploads again and completes.
TEST_F(Journal, UploadIdMustBeAText) {
  auto runtime = logged_in();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) {
    return Paths{put_pdf(folder, "one")};
  };
  for (const Json& id : {Json(5), Json(nullptr), Json("../x")}) {
    SCOPED_TRACE(id.dump());
    std::string job = seed();
    sim_->add_fault(Json{{"prefix", "/oauth/local-agent/leases/lease-"}, {"kind", "patch"}, {"patch", {{"upload_id", id}}}});
    EXPECT_EQ(failure_of([&] { runtime->run_one(job); }), "Resposta da matriz invalida.");
    Json pending = journal(folder_of(job));
    EXPECT_EQ(pending["phase"], "upload");
    EXPECT_EQ(pending["uploaded_ids"], Json::array());
    sim_->clear_faults();
    Json result = runtime->run_one(job);
    EXPECT_EQ(result["downloaded"], true);
    EXPECT_EQ(result["uploaded_ids"].size(), 1u);
  }
}

// Completion answers altered on their way back: every contradiction of the
// journal leaves no receipt, and the next execution sends the same request.
TEST_F(Journal, ContradictingCompletionAnswersWriteNoReceipt) {
  auto runtime = logged_in();
  const std::string archive = "Origem ou identidade do PDF diverge do recibo de arquivamento.";
  const std::string manual_origin = "A matriz nao confirmou a origem manual. Recibo pendente; nao repita a coleta.";
  const std::string chrome_result = "A matriz nao confirmou o resultado do Chrome. Recibo pendente; nao repita a coleta.";
  const std::string not_confirmed =
      "A matriz nao confirmou o resultado desta tarefa. Recibo pendente; nao repita a coleta.";
  struct Case {
    std::string kind;  // downloaded | manual | manual-cancelled | chrome-absent | portal-down
    Json patch;
    std::string message;  // empty: not a contradiction, the archive receipt decides
  };
  std::vector<Case> cases = {
      {"downloaded", {{"job_id", "outra-tarefa"}}, archive},
      {"downloaded", {{"status", "queued"}}, archive},
      {"downloaded", {{"uploaded_ids", Json::array()}}, archive},
      {"manual", {{"collection_method", "automated_browser"}}, archive},
      {"manual-cancelled", {{"downloaded", true}}, manual_origin},
      {"manual-cancelled", {{"collection_method", nullptr}}, manual_origin},
      {"manual-cancelled", {{"accepted", false}}, manual_origin},
      {"chrome-absent", {{"downloaded", true}}, chrome_result},
      {"chrome-absent", {{"accepted", false}}, chrome_result},
      {"portal-down", {{"accepted", false}}, not_confirmed},
      {"portal-down", {{"job_id", "outra-tarefa"}}, not_confirmed},
      {"portal-down", {{"job_id", nullptr}}, not_confirmed},
      {"downloaded", {{"archive_verified", false}}, ""},
      {"downloaded", {{"downloaded", false}, {"archive_verified", false}}, ""},
  };
  ManualCollector two = [](const Lease&, const fs::path& folder, const CheckCallback&) {
    return Paths{put_pdf(folder, "a"), put_pdf(folder, "b")};
  };
  ChromeCollector absent = [](auto&&...) -> ChromeOutput {
    return ChromeCollectionResult{{}, "not_available", true, ""};
  };
  runtime->options.default_collector = [](const Lease& lease, const fs::path& folder, auto&&...) -> Paths {
    if (lease.uc() == "87654321") throw PortalResult("portal_unavailable", "Portal fora do ar.");
    return Paths{put_pdf(folder, "isolated " + lease.job_id())};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.patch.dump());
    std::string job = c.kind == "portal-down"
                          ? sim_->seed_job(Json{{"uc", "87654321"}, {"holder", holder()}, {"competence", "2024-05"}})
                          : seed();
    auto run = [&] {
      if (c.kind == "manual") return runtime->run_one(job, manual_pdf());
      if (c.kind == "manual-cancelled") return runtime->run_one(job, two);
      if (c.kind == "chrome-absent") return runtime->run_one(job, {}, absent);
      return runtime->run_one(job);
    };
    sim_->clear_requests();
    size_t receipts_before = sim_->receipts().size();
    sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"}, {"kind", "patch"}, {"patch", c.patch}});
    if (c.message.empty()) {
      Json result = run();
      EXPECT_EQ(result["archive_verified"], true);
      EXPECT_EQ(sim_->receipts().size(), receipts_before + 1) << "the archive receipt was asked for";
      continue;
    }
    EXPECT_EQ(failure_of(run), c.message);
    fs::path folder = folder_of(job);
    EXPECT_FALSE(fs::exists(folder / "matrix-receipt.private.json"));
    EXPECT_EQ(journal(folder)["phase"], "complete");

    Json result = run();
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(result["job_id"], job);
    EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
    auto keys = completion_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0], journal(folder)["request_id"]);
  }
}

// The lease ran out and the matrix leased the job to another device: the
// completion meets a conflict that can never pass. The journal keeps its
// files, becomes final, and neither the walk nor the stop takes it up again.
TEST_F(Journal, CompletionConflictAfterTheJobWentToAnotherDeviceIsFinal) {
  auto runtime = logged_in();
  runtime->options.default_collector = [](const Lease& lease, const fs::path& folder, auto&&...) -> Paths {
    if (lease.uc() == "87654321") throw PortalResult("portal_unavailable", "Portal fora do ar.");
    return Paths{put_pdf(folder, "kept " + lease.job_id())};
  };
  MatrixClient other;
  Json login = other.begin_login("VORELIA", "outro computador");
  sim_->approve_login(Json{{"device_code", login["device_code"]}, {"tenant", "VORELIA"}});
  ASSERT_TRUE(other.poll_login(login["device_code"]));

  for (const char* uc : {"12345678", "87654321"}) {
    SCOPED_TRACE(uc);
    std::string job = sim_->seed_job(Json{{"uc", uc}, {"holder", holder()}, {"competence", "2024-05"}});
    sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"}, {"kind", "status"}, {"status", 503}});
    EXPECT_THROW(runtime->run_one(job), MatrixUnavailable);
    fs::path folder = folder_of(job);
    Json pending = journal(folder);
    ASSERT_EQ(pending["phase"], "complete");
    // The lease runs out here and at the matrix, which gives the job to the other device.
    pending["lease"]["expires_at"] = format_iso8601(utc_now() - std::chrono::seconds(5));
    write_json_file(folder / "result.private.json", pending);
    sim_->expire_lease(pending["lease"]["lease_id"]);
    ASSERT_TRUE(other.claim(new_request_id(), job));

    EXPECT_EQ(failure_of([&] { runtime->run_one(); }), std::string(LEASE_LOST_DETAIL) + " Tarefa " + job + ".");
    Json lost = journal(folder);
    EXPECT_EQ(lost["lease_lost"]["detail"], LEASE_LOST_DETAIL);
    EXPECT_EQ(lost["request_id"], pending["request_id"]);
    EXPECT_EQ(lost["files"], pending["files"]);
    for (const auto& name : lost["files"]) EXPECT_TRUE(fs::exists(folder / name.get<std::string>()));
    EXPECT_FALSE(fs::exists(folder / "matrix-receipt.private.json"));

    EXPECT_EQ(runtime->run_one()["status"], "no_eligible_job") << "the walk is no longer blocked";
    EXPECT_EQ(runtime->stop_and_release()["paused"], 0);
    runtime->stop->clear();
  }
  // A lost journal of another job does not stand before the asked one.
  std::string next = seed();
  EXPECT_EQ(runtime->run_one(next)["job_id"], next);
}
