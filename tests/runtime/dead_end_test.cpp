// States no later run could ever leave, each reproduced against the
// simulator: the job went to another device, the matrix refused the PDF, the
// listed PDF is gone, a collection was interrupted without a whole PDF, a
// journal cannot be read or is another tenant's. Each ends in a state that
// names why, keeps its files, and the tenant's next run goes on.
#include <atomic>

#include "common/time.h"
#include "runtime/journal.h"
#include "runtime_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* UPLOADS = "/oauth/local-agent/leases/lease-";

class DeadEnd : public RuntimeFixture {
 protected:
  fs::path folder_of(const std::string& job) {
    for (const auto& entry : fs::directory_iterator(spool()))
      if (journal(entry.path())["lease"]["job_id"] == job) return entry.path();
    return {};
  }
  // Every file of a folder with its bytes, to show nothing was removed or changed.
  static std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".pdf") files[entry.path().filename().string()] = read_file(entry.path()).value();
    return files;
  }
  size_t uploads_of(const std::string& job) {
    size_t n = 0;
    for (const auto& upload : sim_->uploads()) n += upload.value("job_id", "") == job;
    return n;
  }
  // A job whose first upload fails at the matrix: its journal stays in upload.
  fs::path left_in_upload(LocalRuntime& runtime, const std::string& job) {
    sim_->add_fault(Json{{"prefix", UPLOADS}, {"method", "POST"}, {"kind", "status"}, {"status", 503}});
    EXPECT_THROW(runtime.run_one(job), MatrixUnavailable);
    sim_->clear_faults();
    fs::path folder = folder_of(job);
    EXPECT_EQ(journal(folder)["phase"], "upload");
    return folder;
  }
};

// The isolated profile saves the bill under its month; one PDF per job.
DefaultCollector saves_bill(std::atomic<int>* collected = nullptr) {
  return [collected](const Lease& lease, const fs::path& folder, auto&&...) -> Paths {
    if (collected) ++*collected;
    fs::path pdf = folder / (lease.competence() + ".pdf");
    write_text_file(pdf, pdf_bytes("bill " + lease.job_id()));
    return Paths{pdf};
  };
}

}  // namespace

TEST_F(DeadEnd, EachEndsNamedWithItsFilesAndTheNextRunGoesOn) {
  auto runtime = logged_in();
  MatrixClient other;  // another computer of the same tenant
  Json login = other.begin_login("VORELIA", "outro computador");
  sim_->approve_login(Json{{"device_code", login["device_code"]}, {"tenant", "VORELIA"}});
  ASSERT_TRUE(other.poll_login(login["device_code"]));

  struct Case {
    std::string what;
    // Leaves job `job` in the dead end; returns its work folder.
    std::function<fs::path(const std::string& job)> make;
    // What the journal (or the run of the job itself) shows afterwards.
    std::function<void(const std::string& job, const fs::path& folder)> check;
  };
  const std::vector<Case> cases = {
      {"lease given to another device during the upload",
       [&](const std::string& job) {
         fs::path folder = left_in_upload(*runtime, job);
         sim_->expire_lease(journal(folder)["lease"]["lease_id"]);
         EXPECT_TRUE(other.claim(new_request_id(), job));
         return folder;
       },
       [&](const std::string& job, const fs::path& folder) {
         EXPECT_EQ(journal(folder)["lease_lost"]["detail"], LEASE_LOST_DETAIL);
         EXPECT_FALSE(fs::exists(folder / RECEIPT_FILE));
         EXPECT_EQ(uploads_of(job), 0u) << "nothing sent under a lease that is not ours";
       }},
      {"PDF of the isolated profile refused by the matrix",
       [&](const std::string& job) {
         sim_->refuse_pdfs(1, 422);
         Json result = runtime->run_one(job);
         EXPECT_EQ(result["outcome"], "technical_failure");
         EXPECT_EQ(result["pdf_rejected"], true);
         EXPECT_EQ(result["downloaded"], false);
         return folder_of(job);
       },
       [&](const std::string& job, const fs::path& folder) {
         EXPECT_TRUE(fs::exists(folder / RECEIPT_FILE)) << "the refusal was reported, not sent again";
         EXPECT_EQ(journal(folder)["pdf_rejected"], true);
         EXPECT_EQ(uploads_of(job), 0u);
       }},
      {"listed PDF deleted before its upload",
       [&](const std::string& job) {
         fs::path folder = left_in_upload(*runtime, job);
         const Json listed = journal(folder)["files"];
         for (const auto& name : listed) fs::remove(folder / name.get<std::string>());
         return folder;
       },
       [&](const std::string& job, const fs::path& folder) {
         Json done = journal(folder);
         EXPECT_EQ(done["outcome"], "technical_failure");
         EXPECT_NE(done["detail"].get<std::string>().find("ausente ou ilegivel"), std::string::npos);
         EXPECT_TRUE(fs::exists(folder / RECEIPT_FILE));
         for (const auto& j : sim_->jobs())
           if (j["job_id"] == job) {
             EXPECT_EQ(j["state"], "queued") << "handed back for another collection";
           }
       }},
      {"listed PDF no longer a PDF (quarantined)",
       [&](const std::string& job) {
         fs::path folder = left_in_upload(*runtime, job);
         const Json listed = journal(folder)["files"];
         for (const auto& name : listed) write_text_file(folder / name.get<std::string>(), "quarantined by the antivirus");
         return folder;
       },
       [&](const std::string&, const fs::path& folder) {
         EXPECT_EQ(journal(folder)["outcome"], "technical_failure");
         EXPECT_TRUE(fs::exists(folder / RECEIPT_FILE));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> collected{0};
    runtime->options.default_collector = saves_bill(&collected);
    std::string stuck = seed();
    fs::path folder = c.make(stuck);
    ASSERT_FALSE(folder.empty());
    auto files = contents(folder);
    collected = 0;

    // The next run of another job goes past it and does that job.
    std::string next = seed();
    Json result = runtime->run_one(next);
    EXPECT_EQ(result["job_id"], next);
    EXPECT_EQ(result["downloaded"], true);
    EXPECT_EQ(collected.load(), 1) << "only the next job was collected";
    c.check(stuck, folder);
    for (const auto& [name, bytes] : files) {
      if (c.what.find("deleted") != std::string::npos) break;
      EXPECT_EQ(read_file(folder / name), bytes) << name << " kept as it was";
    }
  }
}

// An isolated collection interrupted with no whole PDF used to block every run
// outside a batch until the window's stop. The message names the job and how
// to release it, and a run of that very job releases it.
TEST_F(DeadEnd, InterruptedCollectionWithoutPdfIsReleasedByARunOfItsJob) {
  auto runtime = logged_in();
  std::string job = seed();
  runtime->options.default_collector = [](const Lease&, const fs::path& folder, auto&&...) -> Paths {
    write_text_file(folder / "2024-05.pdf", "%PDF-1.4\n cut short");  // a torn download
    throw AccessDenied(RENEWAL_NOT_CONFIRMED);
  };
  EXPECT_THROW(runtime->run_one(job), AccessDenied);
  fs::path folder = folder_of(job);
  ASSERT_EQ(journal(folder)["phase"], "browser_running");

  std::string other = seed();
  std::string refusal = failure_of([&] { runtime->run_one(other); });
  EXPECT_EQ(refusal.rfind("Tentativa anterior interrompida.", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Tarefa " + job), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("--run-once --job-id " + job), std::string::npos) << refusal;

  runtime->options.default_collector = saves_bill();
  Json released = runtime->run_one(job);
  EXPECT_EQ(released["job_id"], job);
  EXPECT_EQ(released["outcome"], "cancelled");
  EXPECT_EQ(released["detail"], RELEASED_DETAIL);
  EXPECT_TRUE(fs::exists(folder / "2024-05.pdf")) << "evidence kept";
  EXPECT_EQ(runtime->run_one(other)["downloaded"], true);
  EXPECT_EQ(runtime->run_one(job)["downloaded"], true) << "collected again, the portal's only copy was torn";
}

// A damaged journal, or one of another tenant, is moved aside whole and named;
// the walk, the stop and the next run go on.
TEST_F(DeadEnd, UnreadableOrForeignJournalIsSetAsideWithItsFiles) {
  auto runtime = logged_in();
  runtime->options.default_collector = saves_bill();
  std::string job = seed();
  fs::path foreign = left_in_upload(*runtime, job);
  Json pending = journal(foreign);
  pending["lease"]["tenant"] = "QSD";
  write_json_file(foreign / JOURNAL_FILE, pending);
  fs::path damaged = spool() / "lease-damaged";
  fs::create_directories(damaged);
  write_text_file(damaged / JOURNAL_FILE, "{\"phase\": \"upload\", ");
  write_text_file(damaged / "2024-05.pdf", pdf_bytes("kept"));

  for (const char* by : {"stop", "run"}) {
    SCOPED_TRACE(by);
    if (std::string(by) == "stop") {
      EXPECT_EQ(runtime->stop_and_release()["paused"], 0);
      runtime->stop->clear();
    } else {
      std::string next = seed();
      EXPECT_EQ(runtime->run_one(next)["downloaded"], true);
    }
  }
  const fs::path aside = home_ / "Arvendo" / "VORELIA" / "set-aside";
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_EQ(read_file(aside / "lease-damaged" / "2024-05.pdf"), pdf_bytes("kept"));
  EXPECT_EQ(read_file(aside / "lease-damaged" / JOURNAL_FILE), "{\"phase\": \"upload\", ");
  EXPECT_EQ(journal(aside / foreign.filename())["lease"]["tenant"], "QSD");
  int named = 0;
  for (const auto& text : statuses_)
    named += text.find("separado em") != std::string::npos &&
             (text.find("lease-damaged") != std::string::npos ||
              text.find(foreign.filename().string()) != std::string::npos);
  EXPECT_EQ(named, 2);
}

namespace {

// Leases long enough that the waits below keep seconds of margin on a busy
// machine, short enough that a test outlives one.
class RenewalRace : public RuntimeFixture {
 protected:
  int lease_seconds() const override { return 6; }
};

Instant instant_of(const Json& text) { return parse_iso8601(text.get<std::string>()).value(); }

}  // namespace

// A renewal between the journal entering complete and the completion: the
// journal keeps the lease's own fence (a renewal never moves it), its stored
// expiry has passed on this computer's clock by the time the completion goes
// out, and still the completion is sent and accepted under the same lease:
// only the matrix's answer says a lease was given away.
//
// The expiry the matrix sends is its own instant cut to whole seconds, so a
// lease the agent stores runs up to one second short of the matrix's record
// (the simulator's admin view shows the exact instant): that is the gap of a
// fraction of a second between the two, and all that can be asserted of it.
TEST_F(RenewalRace, RenewalBeforeTheCompletionLeavesNoStaleFenceAndLosesNoLease) {
  RuntimeOptions options = fast_options();
  options.heartbeat_period = 120s;  // the only renewal is the one the test makes
  auto runtime = logged_in("VORELIA", Json::object(), options);
  const std::string job = seed();
  auto lease_record = [&] {
    for (const auto& lease : sim_->leases())
      if (lease.value("job_id", "") == job) return lease;
    return Json();
  };

  runtime->options.default_collector = [&](const Lease& lease, const fs::path& folder, auto&&...) {
    // Late in the lease, with seconds left for the upload before it ends here.
    while (utc_now() < lease.expires_at() - 2500ms) std::this_thread::sleep_for(20ms);
    return Paths{put_pdf(folder, "renewal race")};
  };
  Json stored_lease, renewed_record;
  std::optional<Lease> renewed;
  runtime->status = [&](const std::string& text) {
    if (text != "Confirmando arquivamento ou resultado na matriz.") return;
    const Json pending = journal(only_work_folder());
    ASSERT_EQ(pending["phase"], "complete");
    stored_lease = pending["lease"];
    // The wire's expiry of the claim is the record's, cut to whole seconds.
    const Json claimed = lease_record();
    const auto exact = instant_of(claimed["expires_at"]);
    EXPECT_EQ(instant_of(stored_lease["expires_at"]), Instant(std::chrono::floor<std::chrono::seconds>(exact)));

    renewed = runtime->client->heartbeat(lease_from_json(stored_lease));
    renewed_record = lease_record();
    const auto gap = instant_of(renewed_record["expires_at"]) - renewed->expires_at();
    EXPECT_GE(gap, std::chrono::seconds(0));
    EXPECT_LT(gap, std::chrono::seconds(1));
    EXPECT_EQ(renewed->fence(), stored_lease["fence"]) << "a renewal keeps the fence";
    // The journal's expiry is stale now, and passes here before the completion.
    const auto stored_expiry = instant_of(stored_lease["expires_at"]);
    EXPECT_GT(renewed->expires_at(), stored_expiry);
    while (utc_now() <= stored_expiry) std::this_thread::sleep_for(20ms);
  };

  Json result = runtime->run_one(job);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(result["job_id"], job);
  const fs::path folder = only_work_folder();
  const Json after = journal(folder);
  EXPECT_FALSE(after.contains("lease_lost"));
  EXPECT_EQ(after["lease"]["fence"], renewed_record["fence"]) << "no stale fence";
  EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
  size_t leases = 0;
  for (const auto& lease : sim_->leases()) leases += lease.value("job_id", "") == job;
  EXPECT_EQ(leases, 1u) << "completed under the lease it renewed, no re-claim";
  EXPECT_EQ(lease_record()["heartbeats"], 1) << "no renewal of the agent's own after the journal left upload";
  EXPECT_EQ(sim_->completions().size(), 1u);
}

// A matrix that takes the job back under a new lease and then refuses the
// completion again, every time: the journal ends after its last allowed new
// lease, named, with its PDF, and the tenant's next run goes on.
TEST_F(DeadEnd, JobTakenBackAgainAndAgainEndsNamedAfterItsLastNewLease) {
  auto runtime = logged_in();
  runtime->options.default_collector = saves_bill();
  const std::string job = seed();
  // Before each completion the job is claimable again, so each refusal
  // meets a matrix that hands out a new lease.
  runtime->status = [&](const std::string& text) {
    if (text == "Confirmando arquivamento ou resultado na matriz.")
      sim_->admin("POST", "/__admin/jobs/" + job, Json{{"state", "queued"}});
  };
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"},
                       {"method", "POST"},
                       {"kind", "status"},
                       {"status", 409},
                       {"body", Json{{"error", "lease_superseded"}}},
                       {"count", -1}});
  EXPECT_EQ(failure_of([&] { runtime->run_one(job); }),
            std::string(NEW_LEASES_EXHAUSTED_DETAIL) + " Tarefa " + job + ".");
  sim_->clear_faults();

  const fs::path folder = folder_of(job);
  ASSERT_FALSE(folder.empty());
  const Json pending = journal(folder);
  EXPECT_EQ(pending["lease_lost"]["detail"], std::string(NEW_LEASES_EXHAUSTED_DETAIL));
  EXPECT_EQ(pending["previous_leases"].size(), MAX_NEW_LEASES);
  EXPECT_EQ(contents(folder).size(), 1u) << "the PDF stays";
  size_t leases = 0;
  for (const auto& lease : sim_->leases()) leases += lease.value("job_id", "") == job;
  EXPECT_EQ(leases, MAX_NEW_LEASES + 1);
  EXPECT_FALSE(fs::exists(folder / "matrix-receipt.private.json"));

  // Final: the next run goes on with another job and never takes this journal up again.
  runtime->status = {};
  const std::string next = seed("VORELIA", "2024-06");
  Json result = runtime->run_one(next);
  EXPECT_EQ(result["job_id"], next);
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(journal(folder), pending);
}
