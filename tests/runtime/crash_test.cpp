// Crash safety with real processes: a job execution is killed (SIGKILL) at
// each step that matters. The next execution never collects again a PDF that
// is already held, completes with the same request id, and the matrix ends up
// with each PDF archived once and one completion.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/process.h"
#include "runtime/journal.h"
#include "runtime_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

struct Child {
  Process process;
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  std::string text() {
    std::lock_guard lock(*mutex);
    return *output;
  }
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (text().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Starts `program` (the job child unless named) with `args`, its standard
// output collected as it comes.
Child start_child(const std::vector<std::string>& args, const std::string& program = RUNTIME_JOB_CHILD,
                  const std::map<std::string, std::string>& env = {}) {
  Child child;
  ProcessOptions options;
  options.args = args;
  options.args.insert(options.args.begin(), program);
  options.env = env;
  auto output = child.output;
  auto mutex = child.mutex;
  options.on_output = [output, mutex](std::string_view piece) {
    std::lock_guard lock(*mutex);
    output->append(piece);
  };
  options.errors = Stream::inherit;
  child.process = Process::start(std::move(options));
  return child;
}

// A PDF file as a reader takes it: its name is its digest when it says so,
// and it ends with its end-of-file marker.
bool whole_pdf(const fs::path& path) {
  std::string bytes = read_file(path).value_or("");
  std::string name = path.filename().string();
  for (const std::string prefix : {"chrome-", "manual-"})
    if (name.rfind(prefix, 0) == 0) return name == prefix + sha256_hex(bytes) + ".pdf";
  return bytes.rfind("%PDF-", 0) == 0 && bytes.find("%%EOF") != std::string::npos;
}

// Waits until `done` holds (the simulator's records, polled).
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Crash : public RuntimeFixture {};

}  // namespace

TEST_F(Crash, KilledAtEachStepResumesWithoutCollectingAgain) {
  auto runtime = logged_in();  // stores the login the children restore
  struct Case {
    std::string kill_at;
    std::string collector;  // chrome | default
    bool resume_in_batch;   // a Chrome job interrupted while collecting is settled by its batch
    size_t pdfs;            // PDFs archived in the end; none when the kill came before a PDF was held
  };
  const std::vector<Case> cases = {
      {"collector", "chrome", true, 1},          {"staging", "chrome", true, 0},
      {"collector", "default", false, 2},        {"upload", "default", false, 2},
      {"upload-reached", "default", false, 2},   {"some-uploads", "default", false, 2},
      {"complete", "default", false, 2},         {"before-receipt", "default", false, 2},
  };
  int lost = 0, repeated_queries = 0, double_completions = 0, torn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_at + " " + c.collector);
    // The default collector fetches the two newest months, as the isolated profile does.
    std::string job = sim_->seed_job(Json{{"uc", "12345678"},
                                          {"holder", holder()},
                                          {"competence", c.collector == "default" ? "" : "2024-05"},
                                          {"history_count", c.collector == "default" ? 2 : 1}});
    auto of_job = [&](const Json& records) {
      size_t n = 0;
      for (const auto& r : records) n += r.value("job_id", "") == job;
      return n;
    };

    // The matrix records the request but its answer never arrives.
    const bool answer_lost = c.kill_at == "before-receipt" || c.kill_at == "upload-reached";
    if (answer_lost) {
      Json fault{{"kind", "delay"}, {"delay_ms", 60000}, {"after", true}, {"method", "POST"}};
      if (c.kill_at == "before-receipt")
        fault["path"] = "/oauth/local-agent/leases/complete";
      else
        fault["prefix"] = "/oauth/local-agent/leases/lease-";  // the PDF uploads
      sim_->add_fault(fault);
      Child first = start_child({job, "none", c.collector});
      bool reached = c.kill_at == "before-receipt" ? eventually([&] { return of_job(sim_->completions()) == 1; })
                                                   : eventually([&] { return of_job(sim_->uploads()) == 1; });
      ASSERT_TRUE(reached) << first.text();
      first.process.terminate();
      first.process.wait();
      sim_->clear_faults();
    } else {
      Child first = start_child({job, c.kill_at, c.collector});
      ASSERT_TRUE(first.wait_for_line("AT " + c.kill_at, 20s)) << first.text();
      first.process.terminate();  // SIGKILL to the child's process group
      first.process.wait();
    }

    fs::path folder;
    for (const auto& entry : fs::directory_iterator(spool()))
      if (!fs::exists(entry.path() / "matrix-receipt.private.json")) folder = entry.path();
    ASSERT_FALSE(folder.empty());
    Json before = journal(folder);
    std::vector<fs::path> held;  // the whole PDFs the killed execution left
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".pdf") continue;
      if (whole_pdf(entry.path()))
        held.push_back(entry.path());
      else
        ++torn;
    }
    EXPECT_EQ(held.size(), c.pdfs) << "the kill came after the PDFs were held, or before any";

    std::vector<std::string> args = {job, "none", c.collector};
    if (c.resume_in_batch) args.push_back("batch");
    Child second = start_child(args);
    ASSERT_EQ(second.process.wait_for(60s), 0) << second.text();
    std::string out = second.text();
    if (out.find("COLLECTING") != std::string::npos) ++repeated_queries;
    ASSERT_NE(out.find("RESULT "), std::string::npos) << out;
    Json result = parse_json(out.substr(out.find("RESULT ") + 7)).value();
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(result["downloaded"], c.pdfs > 0);
    EXPECT_EQ(result["outcome"], c.pdfs > 0 ? "downloaded" : "cancelled");
    EXPECT_EQ(result["job_id"], job);

    Json after = journal(folder);
    EXPECT_EQ(after["request_id"], before["request_id"]) << "the completion repeats the same request";
    EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".pdf" && !whole_pdf(entry.path())) ++torn;

    // Every upload record is one archived PDF: a repeat under the same lease
    // answers with the first upload.
    std::set<std::string> archived;
    for (const auto& upload : sim_->uploads())
      if (upload.value("job_id", "") == job) archived.insert(upload.value("sha256", ""));
    EXPECT_EQ(of_job(sim_->uploads()), c.pdfs);
    for (const auto& pdf : held) {
      if (!fs::exists(pdf) || !archived.count(sha256_hex(read_file(pdf).value_or("")))) ++lost;
    }
    size_t completions = of_job(sim_->completions());
    EXPECT_EQ(completions, 1u);
    if (completions > 1) ++double_completions;
    EXPECT_EQ(result["uploaded_ids"].size(), c.pdfs);
    for (const auto& j : sim_->jobs()) {
      if (j.value("job_id", "") == job) {
        EXPECT_EQ(j["archived_upload_ids"], result["uploaded_ids"]);
      }
    }
  }
  std::cout << "kill points: " << cases.size() << ", lost PDFs: " << lost << ", repeated portal queries: "
            << repeated_queries << ", double completions: " << double_completions << ", torn files: " << torn
            << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated_queries, 0);
  EXPECT_EQ(double_completions, 0);
  EXPECT_EQ(torn, 0);
}

// A kill while the claim's answer is on its way: the matrix leased the job,
// the agent never heard. The claim's key was written before it was sent, so
// the next run asks again with it and gets the same lease back: nothing waits
// for a lease to run out.
TEST_F(Crash, KillBetweenTheClaimAndItsAnswerGetsTheSameLeaseBack) {
  auto runtime = logged_in();
  std::string job = sim_->seed_job(Json{{"uc", "12345678"}, {"holder", holder()}, {"history_count", 2}});
  auto leases_of_job = [&] {
    std::vector<std::string> ids;
    for (const auto& lease : sim_->leases())
      if (lease.value("job_id", "") == job) ids.push_back(lease.value("lease_id", ""));
    return ids;
  };
  sim_->add_fault(Json{{"kind", "delay"},
                       {"delay_ms", 60000},
                       {"after", true},
                       {"method", "POST"},
                       {"path", "/oauth/local-agent/leases"}});
  Child first = start_child({job, "none", "default"});
  ASSERT_TRUE(eventually([&] { return leases_of_job().size() == 1; })) << first.text();
  first.process.terminate();
  first.process.wait();
  sim_->clear_faults();
  const std::string leased = leases_of_job().at(0);
  EXPECT_TRUE(fs::exists(home_ / "Arvendo" / "VORELIA" / "claim.private.json"));

  Child second = start_child({job, "none", "default"});
  ASSERT_EQ(second.process.wait_for(60s), 0) << second.text();
  std::string out = second.text();
  ASSERT_NE(out.find("RESULT "), std::string::npos) << out;
  Json result = parse_json(out.substr(out.find("RESULT ") + 7)).value();
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(leases_of_job(), std::vector<std::string>{leased}) << "the same lease came back";
  EXPECT_TRUE(fs::exists(spool() / leased / "matrix-receipt.private.json"));
  EXPECT_FALSE(fs::exists(home_ / "Arvendo" / "VORELIA" / "claim.private.json"));
}

// The crash matrix: every kind of job killed (SIGKILL) just after each
// journal transition its execution makes, then run again until it ends. A
// kill is placed either by the child stopping at a named step, or by the
// matrix holding the answer to a request it already handled (the agent never
// hears it). Some rows kill the run that carries the journal on, too, so that
// the moves only a resume or a settlement makes are crossed as well.
//
// Across the whole table: no whole PDF lost, no PDF uploaded twice, one
// completion per job, no portal query repeated for a PDF already held, and no
// journal left open in the spool (the tenant's next run is never blocked).
TEST_F(Crash, MatrixOfKillPointsByJobKind) {
  auto runtime = logged_in();  // stores the login the children restore
  struct Row {
    std::string kind;                 // isolated | assisted | chrome | folder
    std::vector<std::string> points;  // the kill of each run in turn; a last run ends the job
    std::string outcome;              // of the job in the end
    // The next import finds the job already sent: it carries the journal on
    // to its receipt before the scan, which then finds the file archived.
    bool sent_before_scan = false;
  };
  // The steps each point comes right after, as the journal's table names them:
  //   claim           the claim's key written, its answer not yet heard (no journal)
  //   collecting      journal_begin (browser_running, nothing obtained)
  //   staging         journal_begin, a staged copy torn in half (a folder import:
  //                   the real import held right after journal_begin, its
  //                   copy's temporary left torn)
  //   collector       journal_begin with the PDFs held (browser_running)
  //   upload          journal_collected (upload, no upload id); after a resume, journal_new_lease
  //   upload-reached  the matrix took an upload the journal does not list
  //   some-uploads    journal_uploaded (one of two PDFs listed as uploaded)
  //   complete        journal_uploads_done or journal_release (complete)
  //   before-receipt  the matrix took the completion, no receipt written
  const std::vector<Row> rows = {
      {"isolated", {"claim"}, "downloaded"},
      {"isolated", {"collecting"}, "cancelled"},
      {"isolated", {"collecting", "complete"}, "cancelled"},
      {"isolated", {"collector"}, "downloaded"},
      {"isolated", {"upload"}, "downloaded"},
      {"isolated", {"upload", "upload"}, "downloaded"},
      {"isolated", {"upload-reached"}, "downloaded"},
      {"isolated", {"some-uploads"}, "downloaded"},
      {"isolated", {"some-uploads", "upload"}, "downloaded"},
      {"isolated", {"complete"}, "downloaded"},
      {"isolated", {"before-receipt"}, "downloaded"},
      {"assisted", {"claim"}, "downloaded"},
      {"assisted", {"collecting"}, "cancelled"},
      {"assisted", {"staging"}, "cancelled"},
      // A picked file not yet listed is never sent by a settlement: the job is
      // handed back and the user's file, like the staged copy, stays.
      {"assisted", {"collector"}, "cancelled"},
      {"assisted", {"upload"}, "downloaded"},
      {"assisted", {"upload-reached"}, "downloaded"},
      {"assisted", {"complete"}, "downloaded"},
      {"assisted", {"before-receipt"}, "downloaded"},
      {"chrome", {"collecting"}, "cancelled"},
      {"chrome", {"staging"}, "cancelled"},
      {"chrome", {"collector"}, "downloaded"},
      {"chrome", {"collector", "upload"}, "downloaded"},
      {"chrome", {"upload"}, "downloaded"},
      {"chrome", {"complete"}, "downloaded"},
#ifdef FOLDER_IMPORT_CHILD
      {"folder", {"claim"}, "downloaded"},
      // Killed in the middle of copying the file into the work folder: the
      // next import hands the interrupted attempt back and imports the file
      // under a new lease.
      {"folder", {"staging"}, "downloaded"},
      {"folder", {"upload"}, "downloaded"},
      {"folder", {"upload-reached"}, "downloaded"},
      {"folder", {"complete"}, "downloaded"},
      // The matrix took the completion: the job is no longer pending there,
      // so no plan would reach it; the import carries its journal on first.
      {"folder", {"before-receipt"}, "downloaded", true},
#endif
  };
  const std::set<std::string> held_answers = {"claim", "upload-reached", "before-receipt"};
  const fs::path tenant_root = home_ / "Arvendo" / "VORELIA";
  int lost = 0, repeated_uploads = 0, double_completions = 0, repeated_queries = 0, blocked = 0;
  int unit = 82000000;
  std::ostringstream table;
  table << "kind      kill points                 held  outcome     uploads  completions  ms\n";

  for (const Row& row : rows) {
    std::string points;
    for (const auto& p : row.points) points += (points.empty() ? "" : " > ") + p;
    SCOPED_TRACE(row.kind + " " + points);
    const auto started = std::chrono::steady_clock::now();
    const std::string uc = std::to_string(++unit);
    const bool folder_kind = row.kind == "folder";
    Json seed{{"uc", uc}, {"holder", holder()}, {"mode", "segunda-via"}, {"competence", "2024-05"}};
    if (row.kind == "isolated") seed = Json{{"uc", uc}, {"holder", holder()}, {"history_count", 2}};
    const std::string job = sim_->seed_job(seed);
    fs::path scan_folder = home_ / ("import-" + uc);
    if (folder_kind) {
      fs::create_directories(scan_folder);
      write_text_file(scan_folder / (uc + " 2024-05.pdf"), pdf_bytes("folder " + uc));
    }

    auto of_job = [&](const Json& records) {
      size_t n = 0;
      for (const auto& r : records) n += r.value("job_id", "") == job;
      return n;
    };
    auto start = [&](const std::string& kill_at) {
#ifdef FOLDER_IMPORT_CHILD
      if (folder_kind) {
        std::string point = kill_at == "upload" ? "send:1" : kill_at == "complete" ? "confirm:1" : kill_at;
        std::map<std::string, std::string> env;
        if (point == "staging") {
          // The import's own journal write holds it (a development override).
          env["ARVENDO_STOP_AFTER_JOURNAL"] = "browser_running";
          point = "none";
        }
        return start_child({utf8_from_path(scan_folder), point}, FOLDER_IMPORT_CHILD, env);
      }
#endif
      std::vector<std::string> args = {job, kill_at, row.kind == "isolated" ? "default"
                                                     : row.kind == "chrome" ? "chrome"
                                                                            : "manual"};
      // A Chrome attempt interrupted while collecting is settled by its batch.
      if (row.kind == "chrome") args.push_back("batch");
      return start_child(args);
    };
    // The work folder of the job's latest lease.
    auto work_folder = [&]() -> fs::path {
      fs::path latest;
      for (const auto& lease : sim_->leases())
        if (lease.value("job_id", "") == job && fs::exists(spool() / lease.value("lease_id", "")))
          latest = spool() / lease.value("lease_id", "");
      return latest;
    };

    std::vector<fs::path> held;  // whole PDFs some kill left in the work folder
    bool queried_again = false;
    for (const std::string& point : row.points) {
      Child killed;
      if (held_answers.count(point)) {
        Json fault{{"kind", "delay"}, {"delay_ms", 60000}, {"after", true}, {"method", "POST"}};
        if (point == "claim")
          fault["path"] = "/oauth/local-agent/leases";
        else if (point == "before-receipt")
          fault["path"] = "/oauth/local-agent/leases/complete";
        else
          fault["prefix"] = "/oauth/local-agent/leases/lease-";  // the PDF uploads
        sim_->add_fault(fault);
        killed = start("none");
        const size_t before = point == "claim" ? 0 : point == "before-receipt" ? of_job(sim_->completions())
                                                                               : of_job(sim_->uploads());
        ASSERT_TRUE(eventually([&] {
          if (point == "claim") {
            for (const auto& lease : sim_->leases())
              if (lease.value("job_id", "") == job) return true;
            return false;
          }
          return (point == "before-receipt" ? of_job(sim_->completions()) : of_job(sim_->uploads())) > before;
        })) << killed.text();
        killed.process.terminate();
        killed.process.wait();
        sim_->clear_faults();
      } else if (folder_kind && point == "staging") {
        killed = start(point);
        ASSERT_TRUE(killed.wait_for_line("journal browser_running 1 written", 30s)) << killed.text();
        killed.process.terminate();
        killed.process.wait();
        // What a kill in the middle of the copy leaves: its temporary, torn.
        const std::string bytes = read_file(scan_folder / (uc + " 2024-05.pdf")).value();
        const fs::path folder = work_folder();
        ASSERT_FALSE(folder.empty());
        write_text_file(folder / ("manual-" + sha256_hex(bytes) + ".pdf.0a1b2c3d.tmp"), bytes.substr(0, bytes.size() / 2));
      } else {
        killed = start(point);
        ASSERT_TRUE(killed.wait_for_line("AT " + (folder_kind ? std::string(point == "upload" ? "send:1" : "confirm:1")
                                                              : point),
                                         30s))
            << killed.text();
        killed.process.terminate();  // SIGKILL to the child's process group
        killed.process.wait();
      }
      if (!held.empty() && killed.text().find("COLLECTING") != std::string::npos) queried_again = true;
      if (fs::path folder = work_folder(); !folder.empty())
        for (const auto& entry : fs::directory_iterator(folder))
          if (entry.path().extension() == ".pdf" && whole_pdf(entry.path()) &&
              std::find(held.begin(), held.end(), entry.path()) == held.end())
            held.push_back(entry.path());
    }

    Child last = start("none");
    ASSERT_EQ(last.process.wait_for(60s), 0) << last.text();
    if (!held.empty() && last.text().find("COLLECTING") != std::string::npos) queried_again = true;
    if (row.sent_before_scan) {
      // Neither sent again nor planned as having no job: not an item to run.
      EXPECT_EQ(last.text().find("ITEM " + uc + " 2024-05.pdf"), std::string::npos) << last.text();
    }
    repeated_queries += queried_again;

    // What the matrix and the work folder hold in the end.
    const fs::path folder = work_folder();
    ASSERT_FALSE(folder.empty());
    const Json receipt = read_json_file(folder / RECEIPT_FILE).value_or(Json::object());
    EXPECT_EQ(receipt.value("accepted", Json()), true) << last.text();
    const std::string outcome = receipt.value("outcome", "");
    EXPECT_EQ(outcome, row.outcome) << last.text();
    std::map<std::string, int> uploads_of;  // digest -> upload records of this job
    for (const auto& upload : sim_->uploads())
      if (upload.value("job_id", "") == job) ++uploads_of[upload.value("sha256", "")];
    for (const auto& [digest, n] : uploads_of) repeated_uploads += n > 1;
    for (const auto& pdf : held) {
      const bool kept = fs::exists(pdf) && whole_pdf(pdf);
      const bool archived = uploads_of.count(sha256_hex(read_file(pdf).value_or(""))) > 0;
      if (!kept || (outcome == "downloaded" && !archived)) ++lost;
    }
    // One completion for each lease the job had, none for any lease twice.
    const size_t completions = of_job(sim_->completions());
    std::map<std::string, int> completions_of;
    for (const auto& completion : sim_->completions())
      if (completion.value("job_id", "") == job) ++completions_of[completion.value("lease_id", "")];
    size_t leases = 0;
    for (const auto& lease : sim_->leases()) leases += lease.value("job_id", "") == job;
    EXPECT_EQ(completions_of.size(), leases);
    EXPECT_EQ(completions_of.count(folder.filename().string()), 1u);
    for (const auto& [lease, n] : completions_of) double_completions += n > 1;
    if (folder_kind && !row.sent_before_scan) {
      EXPECT_NE(last.text().find(uc + " 2024-05.pdf\tarchived"), std::string::npos) << last.text();
    }

    // Nothing is left for the next run to trip over.
    bool open = fs::exists(tenant_root / CLAIM_FILE);
    for (const auto& entry : fs::directory_iterator(spool()))
      open = open || !fs::exists(entry.path() / RECEIPT_FILE);
    blocked += open;

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    char line[200];
    std::snprintf(line, sizeof line, "%-9s %-27s %-5zu %-11s %-8zu %-12zu %lld\n", row.kind.c_str(), points.c_str(),
                  held.size(), outcome.c_str(), static_cast<size_t>(of_job(sim_->uploads())), completions,
                  static_cast<long long>(ms));
    table << line;
  }
  std::cout << table.str() << "rows: " << rows.size() << ", lost PDFs: " << lost
            << ", repeated uploads: " << repeated_uploads << ", double completions: " << double_completions
            << ", repeated portal queries: " << repeated_queries << ", runs left blocked: " << blocked << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated_uploads, 0);
  EXPECT_EQ(double_completions, 0);
  EXPECT_EQ(repeated_queries, 0);
  EXPECT_EQ(blocked, 0);
}
