// Supervised batches with real worker processes (the agent's own executable)
// against the real simulator over TLS.
#include <algorithm>
#include <future>

#include "batch_support.h"
#include "arvendo/build_config.h"
#include "batch/worker.h"
#include "platform/file_lock.h"
#include "protocol/access.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo::test {
namespace {

using batch::supervise_batch;

class Batch : public BatchFixture {};

TEST_F(Batch, RunsEveryPendingJobToCompletionAndWritesItsStatus) {
  auto runtime = logged_in();
  std::vector<std::string> jobs = {seed(), seed(), seed()};
  EventQueue events;
  Json record = supervise_batch(*runtime, events, context(), 60, 60);

  EXPECT_EQ(record["downloaded"], 3);
  EXPECT_EQ(record["not_available"], 0);
  EXPECT_EQ(record["deferred"], 0);
  EXPECT_EQ(record["restarts"], 0);
  EXPECT_EQ(record["tenant"], "VORELIA");
  EXPECT_EQ(record["state"], "complete");
  EXPECT_TRUE(parse_iso8601(record["at"].get<std::string>()));
  EXPECT_EQ(status_file(), record);
  EXPECT_FALSE(fs::exists(home_ / "Arvendo" / "VORELIA" / "batch-status.tmp"));
  EXPECT_EQ(sim_->completions().size(), 3u);
  EXPECT_EQ(pids().size(), 1u);

  // Access and rows reach the window as the worker read them.
  auto seen = drain(events);
  auto access = std::find_if(seen.begin(), seen.end(), [](const UiEvent& e) { return e.kind == "access"; });
  ASSERT_NE(access, seen.end());
  const auto& allowed = std::any_cast<const Access&>(access->value);
  EXPECT_EQ(allowed.tenant, "VORELIA");
  EXPECT_EQ(allowed.tenants, std::vector<std::string>{"VORELIA"});
  auto rows = std::find_if(seen.begin(), seen.end(), [](const UiEvent& e) { return e.kind == "rows"; });
  ASSERT_NE(rows, seen.end());
  Json items = std::any_cast<Json>(rows->value);
  ASSERT_EQ(items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i]["job_id"], jobs[i]);

  auto statuses = texts(events);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), batch::CHECKING_TEXT);
  EXPECT_EQ(statuses.back(), "Lote finalizado: 3 PDFs arquivados, 0 sem fatura e 0 pendencias para conferencia.");
  for (const auto& entry : fs::directory_iterator(spool()))
    EXPECT_TRUE(fs::exists(entry.path() / "matrix-receipt.private.json")) << entry.path();
}

TEST_F(Batch, StalledWorkerIsRestartedAndAJobStallingThreeTimesIsDeferred) {
  auto runtime = logged_in();
  std::string good = seed_uc("12345678");
  std::string stuck = seed_uc("99999999");
  EventQueue events;
  // The stall limit is short, the first message's ample; retries wait 1 s.
  Json record = supervise_batch(*runtime, events, context("stall:99999999", "1"), 8, 60);

  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["downloaded"], 1);
  EXPECT_EQ(record["deferred"], 1);
  EXPECT_EQ(record["restarts"], 3);
  auto statuses = texts(events);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(batch::STALL_TEXT)), 3);
  EXPECT_EQ(statuses.back(), "Lote finalizado: 1 PDFs arquivados, 0 sem fatura e 1 pendencias para conferencia.");
  // Every ended worker is gone, and the good job was archived once.
  for (int64_t pid : pids()) EXPECT_TRUE(process_ended(pid)) << pid;
  Json completions = sim_->completions();
  EXPECT_EQ(std::count_if(completions.begin(), completions.end(),
                          [&](const Json& c) { return c.dump().find(good) != std::string::npos; }),
            1);
  (void)stuck;
}

TEST_F(Batch, StopDuringAJobEndsTheWorkerAndKeepsItsJournal) {
  auto runtime = logged_in();
  seed_uc("99999999");
  EventQueue events;
  auto running = std::async(std::launch::async, [&] {
    return supervise_batch(*runtime, events, context("stall:99999999"), 600, 600);
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(spool()) && !fs::is_empty(spool()); }));
  fs::path folder = only_work_folder();
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "result.private.json"); }));
  runtime->stop->set();
  Json record = running.get();

  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(status_file().value_or(Json())["state"], "stopped");
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_TRUE(process_ended(pids()[0]));
  Json kept = journal(folder);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["lease"]["tenant"], "VORELIA");
}

TEST_F(Batch, PauseAskedForByTheMatrixIsWaitedAndAStopThenReturnsStopped) {
  auto runtime = logged_in();
  seed();
  sim_->add_fault(Json{{"path", "/oauth/local-agent/pending"},
                       {"kind", "status"},
                       {"status", 429},
                       {"count", -1},
                       {"headers", {{"Retry-After", "300"}}}});
  EventQueue events;
  auto running = std::async(std::launch::async, [&] {
    return supervise_batch(*runtime, events, context("pdf", "2"), 60, 60);
  });
  ASSERT_TRUE(eventually([&] { return status_file().has_value(); }));
  runtime->stop->set();
  Json record = running.get();

  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(status_file().value_or(Json())["state"], "retry");
  EXPECT_EQ(pids().size(), 1u);  // 300 s asked for: no second attempt yet
  auto statuses = texts(events);
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().find(batch::PAUSE_SUFFIX), std::string::npos) << statuses.back();
}

// A journal of another tenant, or one that cannot be read, is set aside whole
// and named; the batch goes on with the queue.
TEST_F(Batch, JournalOfAnotherTenantIsSetAsideAndTheBatchGoesOn) {
  auto runtime = logged_in();
  seed();
  fs::path foreign = spool() / "lease-of-qsd";
  fs::create_directories(foreign);
  write_json_file(foreign / "result.private.json", Json{{"lease", {{"tenant", "QSD"}, {"job_id", "job-qsd"}}}});
  write_text_file(foreign / "2024-05.pdf", "%PDF-1.4 kept");
  EventQueue events;
  Json record = supervise_batch(*runtime, events, context(), 60, 60);

  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["downloaded"], 1);
  EXPECT_EQ(sim_->completions().size(), 1u);
  const fs::path aside = home_ / "Arvendo" / "VORELIA" / "set-aside" / "lease-of-qsd";
  EXPECT_EQ(read_file(aside / "2024-05.pdf"), "%PDF-1.4 kept");
  EXPECT_FALSE(fs::exists(foreign));
  auto statuses = texts(events);
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& text) {
    return text.find("lease-of-qsd") != std::string::npos && text.find("separado em") != std::string::npos;
  }));
}

// A child that never speaks (and ignores its stop event): the limit of the
// first message ends it by force and starts another attempt at once.
TEST_F(Batch, SilentWorkerIsEndedAtTheStartupLimitAndReplaced) {
  LocalRuntime runtime("VORELIA");
  batch::WorkerContext silent = context();
  silent.command = {SUPERVISOR_CHILD, "--silent"};
  EventQueue events;
  auto running = std::async(std::launch::async, [&] { return supervise_batch(runtime, events, silent, 600, 1); });
  ASSERT_TRUE(eventually([&] { return pids().size() >= 2; }));
  runtime.stop->set();
  Json record = running.get();

  EXPECT_EQ(record["state"], "stopped");
  EXPECT_GE(record["restarts"], 1);
  EXPECT_EQ(record["deferred"], 0);  // no job was current
  for (int64_t pid : pids()) EXPECT_TRUE(process_ended(pid)) << pid;
  auto statuses = texts(events);
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), std::string(batch::STALL_TEXT)), 1);
}

// Stand-in workers that talk without progress, progress without end, upload
// slowly, or finish their job as they are ended: each ends as it should, and
// the counters say what happened. The limits are small; the stand-ins keep
// their pace far inside them.
TEST_F(Batch, WorkersThatTalkWithoutProgressOrNeverFinishAJobAreEnded) {
  struct Row {
    std::string script;
    double stall, job;
    int restarts, deferred, downloaded;
    std::string text;  // the status of each restart
  };
  const std::vector<Row> rows = {
      // The same text with `access` between: ended at the stall limit; three
      // stalls of the job defer it, and the next attempt skips it.
      {"repeat", 1, 600, 3, 1, 0, batch::STALL_TEXT},
      // An upload whose byte count stopped growing is a stall like silence.
      {"same-upload", 1, 600, 3, 1, 0, batch::STALL_TEXT},
      // Texts that keep changing never stall, but the job's time runs out.
      {"alternate", 600, 1, 3, 1, 0, batch::JOB_LIMIT_TEXT},
      // 7 s of an upload that grows every 50 ms, with a 3 s stall limit.
      {"slow-upload", 3, 600, 0, 0, 1, ""},
      // Its result comes as it is ended for a stall: counted, not deferred.
      {"result-on-stop", 1, 600, 1, 0, 1, batch::STALL_TEXT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    LocalRuntime runtime("VORELIA");
    batch::WorkerContext stand_in = context();
    stand_in.command = {SUPERVISOR_CHILD, "--script", row.script};
    EventQueue events;
    seen_.clear();
    Json record = supervise_batch(runtime, events, stand_in, row.stall, 60, row.job);

    EXPECT_EQ(record["state"], "complete");
    EXPECT_EQ(record["restarts"], row.restarts);
    EXPECT_EQ(record["deferred"], row.deferred);
    EXPECT_EQ(record["downloaded"], row.downloaded);
    EXPECT_EQ(status_file(), record);
    auto statuses = texts(events);
    for (const std::string limit : {batch::STALL_TEXT, batch::JOB_LIMIT_TEXT}) {
      const long expected = limit == row.text ? row.restarts : 0;
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), limit), expected) << limit;
    }
  }
  for (int64_t pid : pids()) EXPECT_TRUE(process_ended(pid)) << pid;
}

// A child that never reads its input, handed a start record far larger than
// a pipe holds: starting it does not wait for the write, and ending it ends
// the write too.
TEST_F(Batch, WorkerThatNeverReadsItsInputBlocksNobody) {
  Json skipped = Json::array();
  for (int i = 0; i < 100000; ++i) skipped.push_back("job-" + std::to_string(i) + std::string(24, 'x'));
  batch::WorkerContext deaf = context();
  deaf.command = {SUPERVISOR_CHILD, "--silent"};
  batch::WorkerProcess worker(deaf, Json{{"mode", "batch"}, {"tenant", "VORELIA"}, {"skipped", skipped}});
  EXPECT_FALSE(worker.receive(std::chrono::milliseconds(200)));
  EXPECT_FALSE(worker.start_sent());
  batch::end_worker(worker);
  EXPECT_TRUE(worker.process().exit_code().has_value());
  EXPECT_TRUE(worker.start_sent());  // the write ended with the child
}

TEST_F(Batch, SecondBatchOfTheSameUserIsRefused) {
  auto runtime = logged_in();
  FileLock held = local_lock(home_ / "Arvendo" / "batch.lock");
  EventQueue events;
  EXPECT_EQ(failure_of([&] { supervise_batch(*runtime, events, context(), 60, 60); }),
            "O Arvendo ja esta aberto ou existe outro lote neste computador.");
  EXPECT_TRUE(pids().empty());
}

TEST_F(Batch, WorkerEndsWithItsSupervisingProcess) {
  auto runtime = logged_in();
  seed_uc("99999999");
  auto lines = std::make_shared<BlockingQueue<std::string>>();
  ProcessOptions options;
  options.args = {SUPERVISOR_CHILD};
  options.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", "stall:99999999"}};
  options.errors = Stream::inherit;
  options.on_output = [lines, text = std::make_shared<std::string>()](std::string_view bytes) {
    text->append(bytes);
    for (size_t end; (end = text->find('\n')) != std::string::npos; text->erase(0, end + 1))
      lines->put(text->substr(0, end));
  };
  Process supervisor = Process::start(options);
  auto pid_line = lines->get_for(std::chrono::seconds(60));
  ASSERT_TRUE(pid_line);
  int64_t worker = std::stoll(*pid_line);
  // The worker is inside its job when its parent dies.
  ASSERT_TRUE(eventually([&] { return fs::exists(spool()) && !fs::is_empty(spool()); }));
  EXPECT_FALSE(process_ended(worker));
  supervisor.terminate();
  supervisor.wait();
  EXPECT_TRUE(eventually([&] { return process_ended(worker); }, std::chrono::seconds(30)));
}

// The user's Chrome, when the worker had to start it, stays open after the
// worker is gone: only the worker is ever ended.
TEST_F(Batch, ChromeTheWorkerStartedOutlivesTheWorker) {
  auto runtime = logged_in();
  seed();
  // The installed program (only it prepares Chrome on its own), and a Chrome
  // that stays open until told, recording its process id. The extension
  // never answers: the worker is stopped while it waits.
  const fs::path agent = path_from_utf8(ARVENDO_EXE);
  const fs::path host = path_from_utf8(ARVENDO_HOST_EXE);
  const fs::path program = home_ / "Arvendo" / "versions" / build::VERSION / "Arvendo";
  fs::create_directories(program / "ChromeHost");
  fs::copy_file(agent, program / agent.filename());
  // Linux: the agent's modules lie beside it, as installed.
  for (const auto& entry : fs::directory_iterator(agent.parent_path()))
    if (entry.path().extension() == ".so") fs::copy_file(entry.path(), program / entry.path().filename());
  fs::copy_file(host, program / "ChromeHost" / host.filename());
  fs::copy(path_from_utf8(ARVENDO_EXTENSION_DIR), program / "chrome_extension", fs::copy_options::recursive);
  const fs::path chrome = home_ / "chrome" / ("chrome" + utf8_from_path(agent.extension()));
  const fs::path log = home_ / "chrome" / "log";
  fs::create_directories(chrome.parent_path());
  fs::copy_file(path_from_utf8(ARVENDO_FAKE_PROGRAM), chrome);
  write_text_file(fs::path(chrome) += ".json", dump_json(Json{{"log", utf8_from_path(log)}, {"sleep_ms", 300000}}));
  batch::WorkerContext worker = context();
  worker.command[0] = utf8_from_path(program / agent.filename());
  // HOME: the Linux registration of the native host stays in the test's folder.
  worker.env = {{"ARVENDO_CHROME", utf8_from_path(chrome)}, {"HOME", utf8_from_path(home_)}};
  EventQueue events;
  auto running = std::async(std::launch::async, [&] { return supervise_batch(*runtime, events, worker, 600, 600); });
  const fs::path pid_file = fs::path(log) += ".pid";
  const bool started =
      eventually([&] { return fs::exists(pid_file) || running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }) &&
      fs::exists(pid_file);
  runtime->stop->set();
  Json record = running.get();
  std::string seen;
  for (const auto& event : drain(events))
    if (const auto* text = std::any_cast<std::string>(&event.value)) seen += event.kind + ": " + *text + "\n";
  ASSERT_TRUE(started) << "the worker never started Chrome; it said:\n" << seen << record.dump();
  const int64_t chrome_pid = std::stoll(read_file(pid_file).value());

  EXPECT_EQ(record["state"], "stopped");
  ASSERT_FALSE(pids().empty());
  for (int64_t pid : pids()) EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << pid;
  EXPECT_FALSE(process_ended(chrome_pid)) << "Chrome ended with the worker";
  write_text_file(fs::path(log) += ".stop", "");
  EXPECT_TRUE(eventually([&] { return process_ended(chrome_pid); }));
  const auto args = read_file(fs::path(log) += ".args").value_or("");
  EXPECT_NE(args.find("launch.html#"), std::string::npos) << args;
}

// A claim the matrix answers without a lease while the job is still queued
// is no deferral: the batch does not end complete with it left, and the next
// worker archives it.
TEST_F(Batch, ClaimAnsweredWithoutALeaseIsTakenUpAgainNotDeferred) {
  auto runtime = logged_in();
  const std::string job = seed();
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases"},
                       {"method", "POST"},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", Json{{"lease", nullptr}}}});
  EventQueue events;
  Json record = supervise_batch(*runtime, events, context("pdf", "1"), 60, 60);
  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["downloaded"], 1);
  EXPECT_EQ(record["deferred"], 0);
  EXPECT_EQ(pids().size(), 2u) << "a second worker took the job up";
  auto statuses = texts(events);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), std::string(batch::UNCLAIMED_RETRY) + batch::PAUSE_SUFFIX),
            statuses.end());
  size_t completions = 0;
  for (const auto& completion : sim_->completions()) completions += completion.value("job_id", "") == job;
  EXPECT_EQ(completions, 1u);
}

}  // namespace
}  // namespace arvendo::test
