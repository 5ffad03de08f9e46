// Crash safety with real processes: a job execution is killed (SIGKILL) at
// each step that matters. The next execution never collects again a PDF that
// is already held, completes with the same request id, and the matrix ends up
// with the PDFs archived once and one receipt.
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

class Crash : public RuntimeFixture {};

}  // namespace

TEST_F(Crash, KilledAtEachStepResumesWithoutCollectingAgain) {
  auto runtime = logged_in();  // stores the login the children restore
  struct Case {
    std::string kill_at;
    std::string collector;     // chrome | default
    bool resume_in_batch;      // a Chrome job interrupted while collecting is settled by its batch
    size_t pdfs;
  };
  for (const Case& c : std::vector<Case>{{"collector", "chrome", true, 1},
                                         {"upload", "default", false, 2},
                                         {"some-uploads", "default", false, 2},
                                         {"complete", "default", false, 2},
                                         {"before-receipt", "default", false, 2}}) {
    SCOPED_TRACE(c.kill_at);
    sim_->clear_requests();
    size_t completions_before = sim_->completions().size();
    size_t uploads_before = sim_->uploads().size();
    std::string job = seed();

    if (c.kill_at == "before-receipt") {
      // The matrix records the completion but its answer never arrives.
      sim_->add_fault(Json{{"path", "/oauth/local-agent/leases/complete"}, {"kind", "delay"}, {"delay_ms", 60000},
                           {"after", true}});
      Child first = start_child({job, "none", c.collector});
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (sim_->completions().size() == completions_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_EQ(sim_->completions().size(), completions_before + 1) << first.text();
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
    std::vector<fs::path> pdfs_before;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".pdf") pdfs_before.push_back(entry.path());

    std::vector<std::string> args = {job, "none", c.collector};
    if (c.resume_in_batch) args.push_back("batch");
    Child second = start_child(args);
    ASSERT_EQ(second.process.wait_for(60s), 0) << second.text();
    std::string out = second.text();
    EXPECT_EQ(out.find("COLLECTING"), std::string::npos) << "collected again: " << out;
    ASSERT_NE(out.find("RESULT "), std::string::npos) << out;
    Json result = parse_json(out.substr(out.find("RESULT ") + 7)).value();
    EXPECT_EQ(result["accepted"], true);
    EXPECT_EQ(result["downloaded"], true);
    EXPECT_EQ(result["job_id"], job);

    Json after = journal(folder);
    EXPECT_EQ(after["request_id"], before["request_id"]) << "the completion repeats the same request";
    EXPECT_TRUE(fs::exists(folder / "matrix-receipt.private.json"));
    for (const auto& pdf : pdfs_before) EXPECT_TRUE(fs::exists(pdf)) << "no PDF is ever deleted";

    Json completions = sim_->completions();
    ASSERT_EQ(completions.size(), completions_before + 1);
    // Uploads of the same bytes are one archived PDF each at the matrix.
    std::set<std::string> archived;
    Json uploads = sim_->uploads();
    for (size_t i = uploads_before; i < uploads.size(); ++i) archived.insert(uploads[i].value("sha256", ""));
    EXPECT_EQ(archived.size(), c.pdfs);
    EXPECT_EQ(result["uploaded_ids"].size(), c.pdfs);
  }
}
