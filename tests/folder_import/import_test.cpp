// Folder import against the real simulator over TLS: the 500-PDF fixture
// folder scanned, planned and imported end to end, and the import's rules.
#include <chrono>
#include <map>

#include "common/text.h"
#include "folder_import/folder_import.h"
#include "import_folder.h"
#include "runtime_support.h"
#include "scratch.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;

namespace {

constexpr const char* RECEIPT = "matrix-receipt.private.json";

class FolderImport : public RuntimeFixture {
 protected:
  // Seeds the manifest's jobs under their own ids.
  void seed_manifest_jobs(const Json& manifest) {
    Json jobs = Json::array();
    for (const auto& job : manifest["jobs"])
      jobs.push_back(Json{{"job_id", job["job_id"]},
                          {"tenant", "VORELIA"},
                          {"uc", job["uc"]},
                          {"holder", holder()},
                          {"mode", job["mode"]},
                          {"competence", job["competence"]}});
    sim_->seed_jobs(jobs);
  }

  // Scan, plan (no month chosen) and import of a whole folder.
  ImportItems import_folder(LocalRuntime& runtime, const fs::path& folder) {
    ImportItems plan = plan_import(scan_folder(folder, confirmed_hashes(runtime.root)),
                                   runtime.client->pending()["items"], "");
    return import_plan(runtime, plan);
  }

  // Receipts of the spool by job id.
  std::map<std::string, Json> receipts() const {
    std::map<std::string, Json> out;
    if (!fs::exists(spool())) return out;
    for (const auto& entry : fs::directory_iterator(spool()))
      if (auto receipt = read_json_file(entry.path() / RECEIPT)) out[(*receipt)["job_id"].get<std::string>()] = *receipt;
    return out;
  }

  // How many uploads of these bytes the matrix received.
  size_t uploads_of(const std::string& sha256) const {
    size_t count = 0;
    for (const auto& upload : sim_->uploads()) count += upload["sha256"] == sha256;
    return count;
  }
};

std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    out[utf8_from_path(fs::relative(entry.path(), folder))] =
        entry.is_symlink()        ? "link:" + utf8_from_path(fs::read_symlink(entry.path()))
        : entry.is_regular_file() ? sha256_file(entry.path())
                                  : "folder";
  return out;
}

void expect_item(const ImportItem& item, const Json& expected) {
  EXPECT_EQ(item.state, expected["state"]);
  EXPECT_EQ(item.detail, expected["detail"]);
  EXPECT_EQ(item.reference, expected["reference"]);
  EXPECT_EQ(item.job_id, expected["job_id"]);
}

TEST_F(FolderImport, FixtureFolderScannedPlannedAndImported) {
  Scratch scratch("e2e");
  const Json manifest = build_import_folder(scratch.root / "fixture");
  const fs::path folder = manifest["folder"].get<std::string>();
  const Json& entries = manifest["entries"];
  seed_manifest_jobs(manifest);
  auto runtime = logged_in();

  // Earlier imports on this computer: two files archived, and one job whose
  // completion never reached the matrix.
  for (const ImportItem& item : import_folder(*runtime, manifest["previous"].get<std::string>()))
    ASSERT_EQ(item.state, STATE_ARCHIVED) << item.path << " " << item.detail;
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"}, {"kind", "status"}, {"status", 503},
                       {"count", -1}});
  EXPECT_THROW(import_folder(*runtime, manifest["interrupted"].get<std::string>()), MatrixUnavailable);
  sim_->clear_faults();

  const auto before = contents(folder);
  std::set<std::string> seen;  // every state with its text, over the three steps
  auto see = [&](const ImportItems& items) {
    for (const auto& item : items) seen.insert(item.state + ": " + item.detail);
  };

  // Scan: the unstable file is touched while it is read.
  ScanHooks hooks;
  hooks.after_read = [&](const fs::path& path) {
    if (entry_named(manifest, utf8_from_path(path.filename()))["unstable"] == true)
      fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  };
  const ImportItems scanned = scan_folder(folder, confirmed_hashes(runtime->root), hooks);
  ASSERT_EQ(scanned.size(), entries.size());
  for (size_t i = 0; i < scanned.size(); ++i) {
    SCOPED_TRACE(entries[i]["name"].get<std::string>());
    EXPECT_EQ(utf8_from_path(scanned[i].path.filename()), entries[i]["name"]);
    EXPECT_EQ(scanned[i].state, entries[i]["scan"]["state"]);
    EXPECT_EQ(scanned[i].detail, entries[i]["scan"]["detail"]);
  }
  see(scanned);

  // Plans: with the month chosen, then without (the one imported).
  const Json pending = runtime->client->pending()["items"];
  const ImportItems chosen = plan_import(scanned, pending, manifest["chosen_reference"].get<std::string>());
  ImportItems plan = plan_import(scanned, pending, "");
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(entries[i]["name"].get<std::string>());
    expect_item(plan[i], entries[i]["plan"]);
    expect_item(chosen[i], entries[i]["chosen"]);
  }
  see(plan);
  see(chosen);

  // Between the plan and the import: one job leaves the queue, one file is
  // rewritten, and the matrix will refuse one upload.
  std::string changed_bytes;
  size_t uploads_before_refusal = 0;
  bool refusal_reached = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string kind = entries[i]["kind"];
    if (kind == "job_gone") sim_->admin("POST", "/jobs/" + plan[i].job_id, Json{{"state", "done"}});
    if (kind == "changed_after_scan") {
      changed_bytes = read_file(plan[i].path).value() + "% rewritten\n";
      Scratch::write(plan[i].path, changed_bytes);
    }
    if (kind == "refused_by_matrix") refusal_reached = true;
    if (!refusal_reached && entries[i]["import"]["state"] == "archived") ++uploads_before_refusal;
  }
  sim_->refuse_pdfs(1, 422, static_cast<int>(uploads_before_refusal));

  const ImportItems planned = plan;
  std::vector<ImportItem> reported;
  import_plan(*runtime, plan, [&](const ImportItem& item) { reported.push_back(item); });
  see(plan);

  const auto archived_jobs = receipts();
  const auto confirmed = confirmed_hashes(runtime->root);
  size_t ready = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const ImportItem& item = plan[i];
    const Json& expected = entries[i]["import"];
    SCOPED_TRACE(entries[i]["name"].get<std::string>());
    EXPECT_EQ(item.state, expected["state"]) << item.detail;
    if (!expected["detail"].get<std::string>().empty()) {
      EXPECT_EQ(item.detail, expected["detail"]);
    }
    if (entries[i]["plan"]["state"] != "ready") {
      EXPECT_EQ(item, planned[i]) << "an item that was not ready is left as planned";
      continue;
    }
    ASSERT_LT(ready, reported.size());
    EXPECT_EQ(reported[ready++], item) << "reported after its job, in order";
    if (item.state == STATE_ARCHIVED) {
      EXPECT_EQ(item.detail, DETAIL_ARCHIVED);
      ASSERT_TRUE(archived_jobs.contains(item.job_id));
      const Json& receipt = archived_jobs.at(item.job_id);
      EXPECT_EQ(receipt["archive_verified"], true);
      EXPECT_EQ(receipt["accepted"], true);
      EXPECT_EQ(receipt["downloaded"], true);
      EXPECT_EQ(receipt["collection_method"], "user_selected_pdf");
      EXPECT_TRUE(confirmed.contains(item.sha256));
      EXPECT_EQ(uploads_of(item.sha256), 1u) << "each file uploaded once";
    }
  }
  EXPECT_EQ(reported.size(), ready);
  EXPECT_GE(ready, 60u);
  for (const auto& job : sim_->jobs()) {
    bool archived = false;
    for (const auto& item : plan) archived = archived || (item.job_id == job["job_id"] && item.state != STATE_REJECTED);
    if (archived) {
      EXPECT_EQ(job["state"], "done") << job["job_id"];
    }
  }

  // Every state of the three steps, each with each of its texts.
  std::set<std::string> expected_texts;
  for (const auto& entry : entries)
    for (const char* step : {"scan", "plan", "chosen"})
      expected_texts.insert(entry[step]["state"].get<std::string>() + ": " + entry[step]["detail"].get<std::string>());
  for (const auto& entry : entries)
    if (entry["plan"]["state"] == "ready")
      expected_texts.insert(entry["import"]["state"].get<std::string>() + ": " +
                            (entry["import"]["state"] == "archived" ? DETAIL_ARCHIVED
                                                                    : entry["import"]["detail"].get<std::string>()));
  EXPECT_EQ(seen, expected_texts);
  for (std::string_view state : {STATE_IGNORED, STATE_DUPLICATE, STATE_CANDIDATE, STATE_AMBIGUOUS, STATE_READY,
                                 STATE_ARCHIVED, STATE_RESUMED, STATE_REJECTED}) {
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& text) { return text.rfind(std::string(state) + ":", 0) == 0; }))
        << state;
  }

  // The folder is exactly as it was, but for the file the test itself rewrote.
  auto after = contents(folder);
  for (const auto& entry : entries)
    if (entry["kind"] == "changed_after_scan") after[entry["name"].get<std::string>()] = before.at(entry["name"]);
  EXPECT_EQ(after, before);
}

TEST_F(FolderImport, OnlyTheLoggedInVoreliaSessionImports) {
  Scratch scratch("tenant");
  Scratch::write(scratch.root / "12345678 2024-05.pdf", pdf_bytes("qsd"));
  const ImportItems scanned = scan_folder(scratch.root);
  Json pending = Json::array({Json{{"job_id", "job-1"}, {"uc", "12345678"}, {"mode", "segunda-via"},
                                   {"competence", "2024-05"}}});

  LocalRuntime signed_out("VORELIA");
  ImportItems plan = plan_import(scanned, pending, "");
  EXPECT_EQ(failure_of([&] { import_plan(signed_out, plan); }), IMPORT_WRONG_TENANT);

  auto qsd = logged_in("QSD", Json{{"assisted_pdf", true}});
  seed("QSD");
  plan = plan_import(scanned, qsd->client->pending()["items"], "");
  ASSERT_EQ(plan[0].state, STATE_READY);
  EXPECT_EQ(failure_of([&] { import_plan(*qsd, plan); }), IMPORT_ASSISTED_PILOT_ONLY);
  EXPECT_TRUE(sim_->leases().empty()) << "nothing leased for a result the matrix cannot take";
  EXPECT_EQ(plan[0].state, STATE_READY);

  // Without a ready item there is nothing to refuse.
  plan[0].state = STATE_IGNORED;
  EXPECT_NO_THROW(import_plan(*qsd, plan));
}

TEST_F(FolderImport, StopLeavesTheItemsAfterTheCurrentOneReady) {
  Scratch scratch("stop");
  for (const char* month : {"2024-05", "2024-06", "2024-07"}) {
    Scratch::write(scratch.root / (std::string("12345678 ") + month + ".pdf"), pdf_bytes(month));
    seed("VORELIA", month);
  }
  auto runtime = logged_in();
  ImportItems plan = plan_import(scan_folder(scratch.root), runtime->client->pending()["items"], "");
  int reports = 0;
  import_plan(*runtime, plan, [&](const ImportItem&) {
    ++reports;
    runtime->stop->set();  // "Parar" while the first job finishes
  });
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(plan[0].state, STATE_ARCHIVED);
  EXPECT_EQ(plan[1].state, STATE_READY);
  EXPECT_EQ(plan[1].detail, DETAIL_READY);
  EXPECT_EQ(plan[2].state, STATE_READY);
  EXPECT_EQ(sim_->leases().size(), 1u);
}

TEST_F(FolderImport, ALeaseForAnotherBillIsHandedBackWithoutUpload) {
  Scratch scratch("lease");
  Scratch::write(scratch.root / "12345678 2024-05.pdf", pdf_bytes("mismatch"));
  std::string other_month = seed("VORELIA", "2024-06");
  auto runtime = logged_in();
  ImportItems plan = scan_folder(scratch.root);
  plan[0].state = STATE_READY;  // a plan that names a job of another month
  plan[0].job_id = other_month;
  import_plan(*runtime, plan);
  EXPECT_EQ(plan[0].state, STATE_REJECTED);
  EXPECT_EQ(plan[0].detail, LEASE_NOT_THE_FILE);
  EXPECT_TRUE(sim_->uploads().empty());
  ASSERT_EQ(sim_->completions().size(), 1u);
  EXPECT_EQ(sim_->completions()[0]["request"]["outcome"], "cancelled");
  EXPECT_EQ(receipts().at(other_month)["downloaded"], false);
}

// Names as people and other systems write them: accents composed (NFC) and
// decomposed (NFD), an emoji, and two names that differ only in case. Each
// distinct bill is archived under its own job; the case-only twin is the
// same UC and month, so it waits as a duplicate.
TEST_F(FolderImport, NamesWithAccentsEmojiAndCaseOnlyDifferences) {
  Scratch scratch("names");
  struct Named {
    std::string name;
    std::string month;
  };
  const std::vector<Named> files = {
      {"12345678 conta mar\u00e7o 2024-05.pdf", "2024-05"},         // NFC
      {"12345678 conta marc\u0327o 2024-06.pdf", "2024-06"},        // NFD
      {"12345678 \U0001F50C energia 2024-07.pdf", "2024-07"},       // emoji
      {"12345678 FATURA 2024-08.pdf", "2024-08"},
#ifdef _WIN32
      // A Windows folder holds no two names that differ only in case: the
      // twin differs by a word there, and is still the same UC and month.
      {"12345678 fatura copia 2024-08.pdf", "2024-08"},
#else
      {"12345678 fatura 2024-08.pdf", "2024-08"},                    // the same but for case
#endif
  };
  std::map<std::string, std::string> job_of;  // month -> job
  for (const auto& f : files) {
    Scratch::write(scratch.root / path_from_utf8(f.name), pdf_bytes(f.name));
    if (!job_of.count(f.month)) job_of[f.month] = seed("VORELIA", f.month);
  }
  auto runtime = logged_in();
  ImportItems plan = import_folder(*runtime, scratch.root);
  ASSERT_EQ(plan.size(), files.size());
  std::map<std::string, int> states;
  for (const auto& item : plan) {
    SCOPED_TRACE(utf8_from_path(item.path.filename()));
    ++states[std::string(item.state)];
    if (item.state == STATE_ARCHIVED) {
      EXPECT_EQ(item.job_id, job_of.at(item.reference));
      EXPECT_EQ(uploads_of(sha256_hex(pdf_bytes(utf8_from_path(item.path.filename())))), 1u);
    }
  }
  EXPECT_EQ(states[std::string(STATE_ARCHIVED)], 4);
  EXPECT_EQ(states[std::string(STATE_DUPLICATE)], 1);
  EXPECT_EQ(receipts().size(), 4u);
}

// An attempt of the item's own job interrupted while its file was staged
// (the process ended there) used to make the next import fail outright, or
// mark the item with the hand-back of that attempt. The hand-back now
// releases the job, and the item's own file is then sent and archived.
TEST_F(FolderImport, AnInterruptedStagingOfTheSameJobIsReleasedAndTheFileArchived) {
  Scratch scratch("staging");
  Scratch::write(scratch.root / "12345678 2024-05.pdf", pdf_bytes("own"));
  std::string job = seed("VORELIA", "2024-05");
  auto runtime = logged_in();
  ManualCollector dies = [](const Lease&, const fs::path&, const CheckCallback&) -> Paths {
    throw AccessDenied(RENEWAL_NOT_CONFIRMED);  // as a kill leaves it: the journal in browser_running
  };
  EXPECT_THROW(runtime->run_one(job, dies), AccessDenied);

  ImportItems plan = import_folder(*runtime, scratch.root);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].state, STATE_ARCHIVED) << plan[0].detail;
  EXPECT_EQ(plan[0].job_id, job);
  EXPECT_EQ(uploads_of(sha256_hex(pdf_bytes("own"))), 1u);
  ASSERT_EQ(sim_->completions().size(), 2u);
  EXPECT_EQ(sim_->completions()[0]["request"]["outcome"], "cancelled") << "the interrupted attempt handed back";
  EXPECT_EQ(sim_->completions()[1]["request"]["outcome"], "downloaded");
}

}  // namespace
