// The job runtime against the real simulator over TLS: lease, collect, upload,
// complete, verified receipt, and the ways a job ends early.
#include <atomic>
#include <thread>

#include "common/time.h"
#include "common/text.h"
#include "runtime_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

ManualCollector one_pdf(std::atomic<int>* calls = nullptr) {
  return [calls](const Lease&, const fs::path& folder, const CheckCallback& check) {
    if (calls) ++*calls;
    check();
    return Paths{put_pdf(folder, "manual")};
  };
}

class Runtime : public RuntimeFixture {};

}  // namespace

TEST_F(Runtime, ManualCollectionIsArchivedVerifiedAndCopied) {
  auto runtime = logged_in();
  std::string job = seed();
  fs::path copies = home_ / "copies";
  fs::create_directories(copies);
  runtime->set_pdf_folder(utf8_from_path(copies));

  Json result = runtime->run_one(job, one_pdf());
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["job_id"], job);
  EXPECT_EQ(result["outcome"], "downloaded");
  EXPECT_EQ(result["collection_method"], "user_selected_pdf");
  EXPECT_EQ(result["detail"], "PDF fornecido pelo usuario no modo assistido; sem download automatizado.");
  ASSERT_EQ(result["local_copies"].size(), 1u);
  fs::path copy = result["local_copies"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path(), copies / "VORELIA");
  EXPECT_EQ(read_file(copy), pdf_bytes("manual"));

  fs::path folder = only_work_folder();
  Json receipt = read_json_file(folder / "matrix-receipt.private.json").value();
  EXPECT_FALSE(receipt.contains("local_copies"));
  EXPECT_EQ(receipt["uploaded_ids"], result["uploaded_ids"]);
  EXPECT_EQ(journal(folder)["phase"], "complete");
  EXPECT_EQ(sim_->uploads().size(), 1u);
  EXPECT_EQ(sim_->completions().size(), 1u);
  EXPECT_EQ(statuses_.back(), "Arquivamento confirmado.");
}

TEST_F(Runtime, NoEligibleJobCreatesNothing) {
  auto runtime = logged_in();
  Json result = runtime->run_one();
  EXPECT_EQ(dump_json(result), R"({"status": "no_eligible_job", "downloaded": false})");
  EXPECT_FALSE(fs::exists(spool()));
}

TEST_F(Runtime, ChecksBeforeTheLock) {
  auto runtime = std::make_unique<LocalRuntime>("VORELIA");
  EXPECT_EQ(failure_of([&] { runtime->run_one(); }), "Entre no contratante correto antes de iniciar a coleta.");
  runtime = logged_in();
  ChromeCollector chrome = [](auto&&...) -> ChromeOutput { return Paths{}; };
  EXPECT_EQ(failure_of([&] { runtime->run_one("", {}, chrome); }),
            "Selecione uma tarefa do contratante para o Chrome local.");
  EXPECT_EQ(failure_of([&] { runtime->run_one("", one_pdf()); }),
            "Selecione uma tarefa do contratante para a coleta assistida.");
  runtime->stop->set();
  EXPECT_EQ(failure_of([&] { runtime->run_one(seed()); }), "Coleta interrompida pelo usuario.");
  EXPECT_TRUE(sim_->leases().empty());
}

TEST_F(Runtime, ManualCollectorWithoutSinglePdfIsCancelled) {
  auto runtime = logged_in();
  std::string job = seed();
  ManualCollector two = [](const Lease&, const fs::path& folder, const CheckCallback&) {
    return Paths{put_pdf(folder, "a"), put_pdf(folder, "b")};
  };
  Json result = runtime->run_one(job, two);
  EXPECT_EQ(result["outcome"], "cancelled");
  EXPECT_EQ(result["detail"], "Nenhum PDF unico selecionado. Tarefa devolvida a fila.");
  EXPECT_TRUE(sim_->uploads().empty());
}

// The matrix refuses the PDF: manual and Chrome collections report the
// refusal; an isolated-profile collection stops with the journal in upload.
TEST_F(Runtime, RefusedPdfByCollectorKind) {
  auto runtime = logged_in();
  const std::string refused =
      "A matriz recusou o PDF: arquivo invalido, UC ou referencia diferente da tarefa. O original foi preservado; "
      "nenhum sucesso foi registrado.";

  sim_->refuse_pdfs(1, 422);
  Json manual = runtime->run_one(seed(), one_pdf());
  EXPECT_EQ(manual["outcome"], "cancelled");
  EXPECT_EQ(manual["detail"], refused);
  EXPECT_EQ(manual["pdf_rejected"], true);
  EXPECT_EQ(manual["downloaded"], false);

  sim_->refuse_pdfs(1, 413);
  ChromeCollector chrome = [](const Lease&, const fs::path& folder, auto&&...) -> ChromeOutput {
    return ChromeCollectionResult{{put_pdf(folder, "chrome", "chrome-")}, "downloaded", true, ""};
  };
  Json in_chrome = runtime->run_one(seed(), {}, chrome);
  EXPECT_EQ(in_chrome["outcome"], "technical_failure");
  EXPECT_EQ(in_chrome["detail"], refused);
  EXPECT_EQ(in_chrome["pdf_rejected"], true);
  EXPECT_EQ(in_chrome["portal_session_closed"], true);
  EXPECT_FALSE(in_chrome.contains("portal_cleanup_warning"));

  // Isolated profile: two files, the second refused.
  std::string job = seed();
  std::atomic<int> collected{0};
  runtime->options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    ++collected;
    return Paths{put_pdf(folder, "first"), put_pdf(folder, "second")};
  };
  sim_->admin("POST", "/__admin/refuse-pdfs", Json{{"count", 1}, {"status", 400}, {"skip", 1}});
  EXPECT_EQ(failure_of([&] { runtime->run_one(job); }), refused);
  fs::path folder;
  for (const auto& entry : fs::directory_iterator(spool()))
    if (!fs::exists(entry.path() / "matrix-receipt.private.json")) folder = entry.path();
  Json pending = journal(folder);
  EXPECT_EQ(pending["phase"], "upload");
  EXPECT_EQ(pending["uploaded_ids"].size(), 1u);

  // The next execution resumes it without collecting again.
  Json resumed = runtime->run_one();
  EXPECT_EQ(collected.load(), 1);
  EXPECT_EQ(resumed["job_id"], job);
  EXPECT_EQ(resumed["accepted"], true);
  EXPECT_EQ(resumed["downloaded"], true);
  EXPECT_EQ(resumed["uploaded_ids"].size(), 2u);
}

TEST_F(Runtime, ChromeResultRules) {
  auto runtime = logged_in();
  struct Case {
    ChromeCollectionResult record;
    std::string error;    // raised by run_one, or empty
    std::string outcome;  // otherwise the completed outcome
    std::string detail;
  };
  const std::string uc_mismatch = ITEM_FAILURES().at("uc_mismatch");
  std::vector<Case> cases = {
      {{{}, "technical_failure", false, ""}, "Falha individual do Chrome invalida.", "", ""},
      {{{}, "technical_failure", false, "uc_mismatch"}, "", "technical_failure", uc_mismatch},
      {{{}, "not_available", true, ""}, "", "not_available", "A lista do portal nao contem a referencia solicitada."},
      {{{}, "cancelled", true, ""}, "Resultado do Chrome invalido.", "", ""},
      {{{}, "downloaded", true, ""}, "", "technical_failure", "Chrome nao confirmou um PDF unico."},
  };
  for (const auto& c : cases) {
    ChromeCollector chrome = [&](auto&&...) -> ChromeOutput { return c.record; };
    std::string job = seed();
    if (!c.error.empty()) {
      EXPECT_EQ(failure_of([&] { runtime->run_one(job, {}, chrome); }), c.error);
      // The journal stays in browser_running: settle it as a batch would.
      ChromeCollector unused = [](auto&&...) -> ChromeOutput {
        ADD_FAILURE() << "collector called for a settled job";
        return Paths{};
      };
      Json settled = runtime->run_one(job, {}, unused, true);
      EXPECT_EQ(settled["outcome"], "cancelled");
      continue;
    }
    Json result = runtime->run_one(job, {}, chrome);
    EXPECT_EQ(result["outcome"], c.outcome) << c.detail;
    EXPECT_EQ(result["detail"], c.detail);
  }
  // A not_available result that carries a PDF is refused and blocks later runs.
  std::string job = seed();
  ChromeCollector with_file = [](const Lease&, const fs::path& folder, auto&&...) -> ChromeOutput {
    return ChromeCollectionResult{{put_pdf(folder, "x", "chrome-")}, "not_available", true, ""};
  };
  EXPECT_EQ(failure_of([&] { runtime->run_one(job, {}, with_file); }), "Ausencia de fatura nao pode conter PDF.");
  EXPECT_EQ(failure_of([&] { runtime->run_one(seed(), one_pdf()); }),
            "Tentativa anterior interrompida. Confira a evidencia local e a tarefa na matriz antes de outra consulta.");
}

TEST_F(Runtime, UnexpectedCollectorFailuresBecomeOutcomes) {
  auto runtime = logged_in();
  ManualCollector broken = [](auto&&...) -> Paths { throw std::runtime_error("disk"); };
  Json manual = runtime->run_one(seed(), broken);
  EXPECT_EQ(manual["outcome"], "cancelled");
  EXPECT_EQ(manual["detail"],
            "Nao foi possivel preparar o PDF selecionado. Original preservado; tarefa devolvida a fila.");
  runtime->options.default_collector = [](auto&&...) -> Paths { throw std::out_of_range("x"); };
  Json automated = runtime->run_one(seed());
  EXPECT_EQ(automated["outcome"], "technical_failure");
  EXPECT_EQ(automated["detail"], "Falha tecnica do navegador: IndexError. Evidencia preservada neste computador.");
  runtime->options.default_collector = [](auto&&...) -> Paths {
    throw PortalResult("portal_unavailable", "O portal informou indisponibilidade do sistema.");
  };
  Json portal = runtime->run_one(seed());
  EXPECT_EQ(portal["outcome"], "portal_unavailable");
  EXPECT_EQ(portal["accepted"], true);
}

class ShortLease : public RuntimeFixture {
  int lease_seconds() const override { return 2; }
};

// A heartbeat that keeps failing retries until the lease expires; from then
// on check() refuses and the execution ends.
TEST_F(ShortLease, FailingHeartbeatMakesCheckRefuse) {
  auto runtime = logged_in();
  std::string job = seed();
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/heartbeat"}, {"kind", "status"}, {"status", 503},
                       {"count", -1}});
  std::atomic<int> checks{0};
  runtime->options.default_collector = [&](const Lease&, const fs::path&, const fs::path&, const CheckCallback& check,
                                           auto&&...) -> Paths {
    for (int i = 0; i < 200; ++i) {
      check();
      ++checks;
      std::this_thread::sleep_for(50ms);
    }
    return Paths{};
  };
  EXPECT_EQ(failure_of([&] { runtime->run_one(job); }), RENEWAL_NOT_CONFIRMED);
  EXPECT_GT(checks.load(), 10);
  int heartbeats = 0;
  for (const auto& r : sim_->requests())
    if (r.value("path", "") == "/oauth/local-agent/leases/heartbeat") ++heartbeats;
  EXPECT_GE(heartbeats, 3) << "retried every 100 ms until the lease expired";
  EXPECT_EQ(journal(only_work_folder())["phase"], "browser_running");
}

// An upload resumed after the lease expired: the matrix answers the renewal
// with a conflict, the same job is claimed again under a new lease, and the
// uploads made under the old lease no longer count.
TEST_F(Runtime, ResumedUploadReclaimsAfterConflict) {
  auto runtime = logged_in();
  std::string job = seed();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) {
    return Paths{put_pdf(folder, "one"), put_pdf(folder, "two")};
  };
  sim_->admin("POST", "/__admin/refuse-pdfs", Json{{"count", 1}, {"status", 422}, {"skip", 1}});
  EXPECT_THROW(runtime->run_one(job), PDFRejected);
  fs::path folder = only_work_folder();
  Json before = journal(folder);
  ASSERT_EQ(before["uploaded_ids"].size(), 1u);
  std::string old_lease = before["lease"]["lease_id"];

  // The stored lease runs out, here and at the matrix.
  before["lease"]["expires_at"] = format_iso8601(utc_now() - std::chrono::seconds(5));
  write_json_file(folder / "result.private.json", before);
  sim_->expire_lease(old_lease);
  Json result = runtime->run_one(job);
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["downloaded"], true);
  Json after = journal(folder);
  ASSERT_EQ(after["previous_leases"].size(), 1u);
  EXPECT_EQ(after["previous_leases"][0]["lease_id"], old_lease);
  EXPECT_NE(after["lease"]["lease_id"], old_lease);
  EXPECT_EQ(after["uploaded_ids"].size(), 2u);
  EXPECT_EQ(result["uploaded_ids"], after["uploaded_ids"]);
  EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
}

class FewSecondLease : public RuntimeFixture {
  int lease_seconds() const override { return 5; }
};

// A collection that lasts longer than the lease: the heartbeat renews it
// (every 300 ms, far inside the lease) and the job's own checks and uploads
// see the renewed lease.
TEST_F(FewSecondLease, CollectionLongerThanTheLeaseSucceeds) {
  auto runtime = logged_in();
  std::string job = seed();
  runtime->options.default_collector = [&](const Lease& lease, const fs::path& folder, const fs::path&,
                                           const CheckCallback& check, auto&&...) {
    const auto past_the_first_lease = lease.expires_at() + std::chrono::seconds(1);
    while (utc_now() < past_the_first_lease) {
      check();
      std::this_thread::sleep_for(50ms);
    }
    return Paths{put_pdf(folder, "slow")};
  };
  Json result = runtime->run_one(job);
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(result["job_id"], job);
}

// A renewal still in flight when the job is done: the heartbeat thread is
// left behind holding the client, which outlives the session; the lease is
// not completed while that renewal runs, and the next execution completes it.
TEST_F(Runtime, HeartbeatStillRenewingOutlivesTheSessionAndNeverOverlapsTheCompletion) {
  RuntimeOptions options = fast_options();
  options.heartbeat_join = std::chrono::milliseconds(50);
  auto runtime = logged_in("VORELIA", Json::object(), options);
  std::string job = seed();
  int fault = sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/heartbeat"}, {"kind", "hold"}});
  auto renewal_held = [&] {
    for (const auto& f : sim_->faults())
      if (f.value("id", 0) == fault) return f.value("hits", 0) > 0;
    return false;
  };
  runtime->options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!renewal_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(renewal_held());
    return Paths{put_pdf(folder, "while renewing")};
  };
  EXPECT_THROW(runtime->run_one(job), MatrixUnavailable);
  EXPECT_EQ(journal(only_work_folder())["phase"], "complete");
  EXPECT_TRUE(sim_->completions().empty());

  std::weak_ptr<MatrixClient> client = runtime->client;
  runtime.reset();
  EXPECT_FALSE(client.expired()) << "the renewal still running keeps its client";
  sim_->release_fault(fault);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!client.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.expired()) << "the heartbeat thread ended and let the client go";

  LocalRuntime next("VORELIA", {}, fast_options());
  Json result = next.run_one(job);
  EXPECT_EQ(result["downloaded"], true);
  Json requests = sim_->requests();
  size_t last_renewal = 0, first_completion = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string path = requests[i].value("path", "");
    if (path == "/oauth/local-agent/leases/heartbeat") last_renewal = i;
    if (path == "/oauth/local-agent/leases/complete" && first_completion == requests.size()) first_completion = i;
  }
  EXPECT_LT(last_renewal, first_completion);
  EXPECT_EQ(sim_->completions().size(), 1u);
}
