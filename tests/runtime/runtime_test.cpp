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

// Builds a manual collector that bumps the optional counter, calls the job's check callback once,
// and only then writes and returns a single PDF tagged "manual" in the work folder. The pointer is
// captured by value, so the counter must outlive every run that uses the collector; a null pointer
// just skips counting.
ManualCollector one_pdf(std::atomic<int>* calls = nullptr) {
  return [calls](const Lease&, const fs::path& folder, const CheckCallback& check) {
    if (calls) ++*calls;
    check();
    return Paths{put_pdf(folder, "manual")};
  };
}

// An empty subclass gives these tests their own suite name over the shared runtime fixture.
class Runtime : public RuntimeFixture {};

}  // namespace

TEST_F(Runtime, ManualCollectionIsArchivedVerifiedAndCopied) {
  auto runtime = logged_in();
  std::string job = seed();
  fs::path copies = home_ / "copies";
  fs::create_directories(copies);
  // With a PDF folder set, the archived PDF is also copied into a subfolder named after the
  // tenant, which is why the copy checked below sits under copies/VORELIA.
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
  // The copy's path is reported in the result but, as the receipt check below shows, is never
  // written into the stored receipt.
  fs::path copy = result["local_copies"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path(), copies / "VORELIA");
  EXPECT_EQ(read_file(copy), pdf_bytes("manual"));

  fs::path folder = only_work_folder();
  // The receipt file only exists once the job is archived; value() fails the test if it is
  // missing.
  Json receipt = read_json_file(folder / "matrix-receipt.private.json").value();
  EXPECT_FALSE(receipt.contains("local_copies"));
  EXPECT_EQ(receipt["uploaded_ids"], result["uploaded_ids"]);
  EXPECT_EQ(journal(folder)["phase"], "complete");
  EXPECT_EQ(sim_->uploads().size(), 1u);
  EXPECT_EQ(sim_->completions().size(), 1u);
  // The last status the runtime reported is the archiving confirmation, so no status is emitted
  // after completion.
  EXPECT_EQ(statuses_.back(), "Arquivamento confirmado.");
}

TEST_F(Runtime, NoEligibleJobCreatesNothing) {
  auto runtime = logged_in();
  // With no job id and nothing eligible at the simulator, the result is exactly these two members
  // in this order.
  Json result = runtime->run_one();
  EXPECT_EQ(dump_json(result), R"({"status": "no_eligible_job", "downloaded": false})");
  // Nothing eligible means nothing is written: not even the spool directory is created.
  EXPECT_FALSE(fs::exists(spool()));
}

TEST_F(Runtime, ChecksBeforeTheLock) {
  // A runtime that never logged in is refused with the login message before anything else is
  // checked.
  auto runtime = std::make_unique<LocalRuntime>("VORELIA");
  EXPECT_EQ(failure_of([&] { runtime->run_one(); }), "Entre no contratante correto antes de iniciar a coleta.");
  runtime = logged_in();
  // The Chrome and manual collectors each need an explicit job id; an empty id is refused with a
  // message specific to the collector kind, so these collectors are never called.
  ChromeCollector chrome = [](auto&&...) -> ChromeOutput { return Paths{}; };
  EXPECT_EQ(failure_of([&] { runtime->run_one("", {}, chrome); }),
            "Selecione uma tarefa do contratante para o Chrome local.");
  EXPECT_EQ(failure_of([&] { runtime->run_one("", one_pdf()); }),
            "Selecione uma tarefa do contratante para a coleta assistida.");
  // With the stop set, even a seeded job is refused, and no lease was taken by any of the four
  // calls.
  runtime->stop->set();
  EXPECT_EQ(failure_of([&] { runtime->run_one(seed()); }), "Coleta interrompida pelo usuario.");
  EXPECT_TRUE(sim_->leases().empty());
}

TEST_F(Runtime, ManualCollectorWithoutSinglePdfIsCancelled) {
  auto runtime = logged_in();
  std::string job = seed();
  // The manual mode needs exactly one PDF; two files cancel the job and return it to the queue
  // without any upload.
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

  // The simulator is armed to refuse one PDF, here with status 422.
  sim_->refuse_pdfs(1, 422);
  Json manual = runtime->run_one(seed(), one_pdf());
  EXPECT_EQ(manual["outcome"], "cancelled");
  EXPECT_EQ(manual["detail"], refused);
  EXPECT_EQ(manual["pdf_rejected"], true);
  // A refused manual PDF ends as cancelled and is not counted as downloaded.
  EXPECT_EQ(manual["downloaded"], false);

  // The same refusal with 413 gives the same detail text, so the message does not depend on the
  // HTTP status.
  sim_->refuse_pdfs(1, 413);
  ChromeCollector chrome = [](const Lease&, const fs::path& folder, auto&&...) -> ChromeOutput {
    return ChromeCollectionResult{{put_pdf(folder, "chrome", "chrome-")}, "downloaded", true, ""};
  };
  Json in_chrome = runtime->run_one(seed(), {}, chrome);
  // Unlike the manual case, a refused Chrome PDF ends as technical_failure and reports the portal
  // session closed with no cleanup warning.
  EXPECT_EQ(in_chrome["outcome"], "technical_failure");
  EXPECT_EQ(in_chrome["detail"], refused);
  EXPECT_EQ(in_chrome["pdf_rejected"], true);
  EXPECT_EQ(in_chrome["portal_session_closed"], true);
  EXPECT_FALSE(in_chrome.contains("portal_cleanup_warning"));

  // Isolated profile: two files, the second refused. Sending the same bytes
  // again would only be refused again: the refusal is reported like Chrome's.
  std::string job = seed();
  std::atomic<int> collected{0};
  // Replacing the default collector exercises the isolated-profile path taken when run_one gets
  // only a job id; the counter records each portal collection.
  runtime->options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    ++collected;
    return Paths{put_pdf(folder, "first"), put_pdf(folder, "second")};
  };
  // Skipping one PDF before refusing one with 400 lets the first file upload and refuses the
  // second, which is why one uploaded id is reported.
  sim_->admin("POST", "/__admin/refuse-pdfs", Json{{"count", 1}, {"status", 400}, {"skip", 1}});
  Json isolated = runtime->run_one(job);
  EXPECT_EQ(isolated["job_id"], job);
  EXPECT_EQ(isolated["outcome"], "technical_failure");
  EXPECT_EQ(isolated["detail"], refused);
  EXPECT_EQ(isolated["pdf_rejected"], true);
  EXPECT_EQ(isolated["downloaded"], false);
  EXPECT_EQ(isolated["uploaded_ids"].size(), 1u);
  // The refusal is used up, so running the same job again collects afresh and archives it.
  EXPECT_EQ(runtime->run_one(job)["downloaded"], true) << "the job went back to the queue";
  // Two counted calls mean each of the two runs called the collector exactly once.
  EXPECT_EQ(collected.load(), 2);
}

TEST_F(Runtime, ResumedUploadReclaimsAfterConflict) {
  auto runtime = logged_in();
  std::string job = seed();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) {
    return Paths{put_pdf(folder, "one"), put_pdf(folder, "two")};
  };
  // The second upload finds the matrix down.
  int sends = 0;
  // The status callback doubles as a hook: only the second upload status installs a 503 on
  // lease-scoped paths, so the first file uploads and the second fails.
  runtime->status = [&](const std::string& text) {
    if (text == "Enviando PDF para validacao na matriz." && ++sends == 2)
      sim_->add_fault(Json{{"prefix", "/oauth/local-agent/leases/lease-"}, {"kind", "status"}, {"status", 503}});
  };
  // A matrix outage leaves run_one as a MatrixUnavailable exception rather than as a result.
  EXPECT_THROW(runtime->run_one(job), MatrixUnavailable);
  sim_->clear_faults();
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
  // The old lease moves to previous_leases while uploaded ids accumulate across both leases: one
  // from each run, two in all.
  ASSERT_EQ(after["previous_leases"].size(), 1u);
  EXPECT_EQ(after["previous_leases"][0]["lease_id"], old_lease);
  EXPECT_NE(after["lease"]["lease_id"], old_lease);
  EXPECT_EQ(after["uploaded_ids"].size(), 2u);
  EXPECT_EQ(result["uploaded_ids"], after["uploaded_ids"]);
  EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
}

class FewSecondLease : public RuntimeFixture {
  // Five-second leases, so a collector looping past one expiry outlives the first lease within the
  // test's time.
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
    // Loops until one second past the first lease's expiry, calling check every 50 ms; the job
    // only succeeds if check and the upload see the renewed lease.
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
  // The runtime waits only 50 ms for the heartbeat thread at the end, so a held renewal is left
  // running behind the session.
  options.heartbeat_join = std::chrono::milliseconds(50);
  auto runtime = logged_in("VORELIA", Json::object(), options);
  std::string job = seed();
  // Holds heartbeat requests at the simulator; the rule's id is kept to read its hit count and to
  // release it later.
  int fault = sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/heartbeat"}, {"kind", "hold"}});
  // True once the simulator has counted a hit on the hold rule, that is, once a renewal request is
  // held open.
  auto renewal_held = [&] {
    for (const auto& f : sim_->faults())
      if (f.value("id", 0) == fault) return f.value("hits", 0) > 0;
    return false;
  };
  runtime->options.default_collector = [&](const Lease&, const fs::path& folder, auto&&...) {
    // Waits up to 30 seconds for a held renewal, so the job finishes with a renewal in flight.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!renewal_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(renewal_held());
    return Paths{put_pdf(folder, "while renewing")};
  };
  EXPECT_THROW(runtime->run_one(job), MatrixUnavailable);
  // The journal leaves upload only with the lease the last renewal answered.
  EXPECT_EQ(journal(only_work_folder())["phase"], "upload");
  EXPECT_TRUE(sim_->completions().empty());

  // A weak pointer observes the client without keeping it alive.
  std::weak_ptr<MatrixClient> client = runtime->client;
  runtime.reset();
  // After the runtime is gone, the client is still alive: only the heartbeat thread can be holding
  // a strong reference.
  EXPECT_FALSE(client.expired()) << "the renewal still running keeps its client";
  // Releasing the held request lets the thread finish; the loop below waits up to 30 seconds for
  // the client to be freed.
  sim_->release_fault(fault);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!client.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.expired()) << "the heartbeat thread ended and let the client go";

  // A new runtime for the same tenant restores the stored login and completes the job left in
  // upload.
  LocalRuntime next("VORELIA", {}, fast_options());
  Json result = next.run_one(job);
  EXPECT_EQ(result["downloaded"], true);
  Json requests = sim_->requests();
  // first_completion starts at size() to mean not found yet. For a log [heartbeat, heartbeat,
  // complete] the scan gives last_renewal 1 and first_completion 2, so every renewal came before
  // the first completion.
  size_t last_renewal = 0, first_completion = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string path = requests[i].value("path", "");
    if (path == "/oauth/local-agent/leases/heartbeat") last_renewal = i;
    if (path == "/oauth/local-agent/leases/complete" && first_completion == requests.size()) first_completion = i;
  }
  EXPECT_LT(last_renewal, first_completion);
  EXPECT_EQ(sim_->completions().size(), 1u);
}
