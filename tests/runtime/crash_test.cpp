// Crash safety with real processes: a job execution is killed (SIGKILL) at
// each step that matters. The next execution never collects again a PDF that
// is already held, completes with the same request id, and the matrix ends up
// with each PDF archived once and one completion.
#include <fstream>

#include "platform/process.h"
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

Child start_child(const std::vector<std::string>& args) {
  Child child;
  ProcessOptions options;
  options.args = args;
  options.args.insert(options.args.begin(), RUNTIME_JOB_CHILD);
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
  if (name.rfind("chrome-", 0) == 0) return name == "chrome-" + sha256_hex(bytes) + ".pdf";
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
