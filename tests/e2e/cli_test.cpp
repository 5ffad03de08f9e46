// The command-line job modes end to end: the real Arvendo executable against
// the real simulator over TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "matrix_sim.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("arvendo-cli-" + new_request_id());
    fs::create_directories(home_);
    MatrixSimOptions options;
    options.login_interval = 1;
    options.extra_args = {"--portal-port", "0"};
    sim_ = std::make_unique<MatrixSim>(options);
    sim_->use_as_matrix();
    publish_release("0.2.20", "0.2.20");
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(home_);
  }

  void publish_release(const std::string& version, const std::string& minimum) {
    sim_->announce_release(version, minimum, 7);
  }

  ProcessResult arvendo(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), ARVENDO_EXE);
    return run_and_capture(args,
                           {{"LOCALAPPDATA", utf8_from_path(home_)},
                            {"HOME", utf8_from_path(home_)},
                            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                            {"ARVENDO_CHROME", APPROVE_SCRIPT}},
                           limit);
  }

  // Logs in through the verification page and seeds one job a run could claim.
  void logged_in_with_a_job() {
    ASSERT_EQ(arvendo({"--login", "--report-dir", (home_ / "login").string()}).exit_code, 0);
    sim_->seed_job(Json{{"uc", "12345678"},
                        {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"}, {"birth_date", "01/02/1980"}}}});
  }

  // A --run-once that fails: its run record's error.
  std::string run_once_error(const std::string& name) {
    fs::path report = home_ / name;
    auto run = arvendo({"--run-once", "--tenant", "VORELIA", "--report-dir", report.string()});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    Json record = read_json_file(report / "run.private.json").value_or(Json());
    EXPECT_EQ(record["ok"], false) << run.errors;
    return record.value("error", "");
  }

  fs::path tenant_folder() const { return home_ / "Arvendo" / "VORELIA"; }

  std::string portal_origin() const { return sim_->admin("GET", "/__admin/portal")["origin"].get<std::string>(); }

  fs::path home_;
  std::unique_ptr<MatrixSim> sim_;
};

}  // namespace

TEST_F(Cli, LoginApprovedInTheBrowserIsStoredAndRestored) {
  fs::path report = home_ / "report";
  auto run = arvendo({"--login", "--tenant", "VORELIA", "--report-dir", utf8_from_path(report)});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  fs::path stored = home_ / "Arvendo" / "VORELIA" / "authorization.dpapi";
  ASSERT_TRUE(fs::exists(stored));
  ASSERT_EQ(sim_->logins().size(), 1u);
  Json devices = sim_->state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  std::string device_id = devices[0]["device_id"].get<std::string>();
  ASSERT_GE(device_id.size(), 8u);
  std::string blob = read_file(stored).value();
  EXPECT_EQ(blob.find(device_id), std::string::npos);
  EXPECT_EQ(read_file(home_ / "Arvendo" / "last-tenant.json"), R"({"tenant": "VORELIA"})");

  // The next start restores the login: a job mode reaches the matrix queue.
  fs::path second = home_ / "second";
  auto again = arvendo({"--run-once", "--report-dir", utf8_from_path(second)});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(read_file(second / "run.private.json"),
            R"({"version": "0.2.20", "ok": false, "status": "no_eligible_job", "downloaded": false})");
}

TEST_F(Cli, LoginNeverApprovedEndsWithinExpiry) {
  sim_->set_settings(Json{{"login_interval", 1}, {"login_expires_in", 2}});
  fs::path report = home_ / "report";
  auto run = run_and_capture({ARVENDO_EXE, "--login", "--report-dir", utf8_from_path(report)},
                             {{"LOCALAPPDATA", utf8_from_path(home_)}, {"HOME", utf8_from_path(home_)},
                              {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                              {"ARVENDO_CHROME", "/bin/true"}},
                             30s);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(report / "run.private.json"),
            R"({"version": "0.2.20", "ok": false, "error": "O login nao foi confirmado dentro do prazo."})");
}

// An authorization that could not be stored would waste the user's approval:
// the places it is stored in and the secret store are proven before the
// device flow begins at the matrix.
TEST_F(Cli, LoginThatCouldNotBeStoredNeverBeginsTheDeviceFlow) {
  const fs::path place = home_ / "Arvendo" / "QSD" / "authorization.dpapi";
  const fs::path key_folder = home_ / "key";
  struct Case {
    std::string what;
    std::function<void()> plant, undo;
    std::string error_names;  // a text the run record's error holds
  };
  std::vector<Case> cases = {
      {"the stored secret's place is a folder", [&] { fs::create_directories(place / "inside"); },
       [&] { fs::remove_all(place); }, utf8_from_path(place)},
      {"the key folder is a file", [&] { write_text_file(key_folder, "x"); }, [&] { fs::remove(key_folder); },
       "O armazenamento protegido nao guardou a autorizacao"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    fs::path report = home_ / "refused";
    auto run = arvendo({"--login", "--report-dir", utf8_from_path(report)});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    Json record = read_json_file(report / "run.private.json").value_or(Json());
    EXPECT_EQ(record["ok"], false);
    EXPECT_NE(record.value("error", "").find(c.error_names), std::string::npos) << record.dump();
    EXPECT_TRUE(sim_->logins().empty()) << "the device flow was begun";
    fs::remove_all(report);
    c.undo();
  }
  // Mended, the same login goes through, with no leftover of the checks.
  auto run = arvendo({"--login", "--report-dir", utf8_from_path(home_ / "ok")});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(sim_->logins().size(), 1u);
  for (const auto& entry : fs::directory_iterator(home_ / "Arvendo"))
    EXPECT_EQ(utf8_from_path(entry.path().filename()).rfind(".login-check-", 0), std::string::npos);
}

TEST_F(Cli, RequiredUpdateStopsJobModesBeforeTheMatrixIsAsked) {
  publish_release("0.3.0", "0.3.0");
  sim_->clear_requests();
  for (const char* mode : {"--login", "--run-once"}) {
    fs::path report = home_ / (std::string("r") + mode);
    auto run = arvendo({mode, "--report-dir", utf8_from_path(report)});
    EXPECT_EQ(run.exit_code, 1) << mode;
    EXPECT_EQ(read_file(report / "run.private.json"),
              R"({"version": "0.2.20", "ok": false, "error": "Atualizacao obrigatoria antes da coleta."})");
  }
  for (const auto& r : sim_->requests())
    EXPECT_EQ(r.value("path", ""), "/oauth/local-agent/releases/manifest.json") << "only the manifest was fetched";
  EXPECT_TRUE(sim_->logins().empty());
  EXPECT_EQ(read_json_file(home_ / "Arvendo" / "update-sequence.json"), Json({{"sequence", 7}}));
}

TEST_F(Cli, UpdateWithoutNewVersionSucceedsAndLoginUpdateRunsOnlyTheUpdate) {
  fs::path report = home_ / "report";
  auto run = arvendo({"--login", "--update", "--report-dir", utf8_from_path(report)});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  EXPECT_TRUE(sim_->logins().empty());
}

// One job collected from the portal imitation in a headless Chromium by the
// isolated-profile collector, archived at the matrix; then an empty queue.
TEST_F(Cli, RunOnceCollectsFromThePortalThenFindsTheQueueEmpty) {
  fs::path login = home_ / "login";
  ASSERT_EQ(arvendo({"--login", "--report-dir", utf8_from_path(login)}).exit_code, 0);
  std::string job = sim_->seed_job(Json{{"uc", "10002000"},
                                        {"mode", "segunda-via"},
                                        {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"},
                                                    {"birth_date", "01/02/1980"}}}});
  sim_->admin("PUT", "/__admin/portal/units/10002000", Json{{"references", {"2024-05", "2024-04"}}});
  fs::path report = home_ / "run";
  auto run = run_and_capture({ARVENDO_EXE, "--run-once", "--tenant", "VORELIA", "--report-dir", utf8_from_path(report)},
                             {{"LOCALAPPDATA", utf8_from_path(home_)},
                              {"HOME", utf8_from_path(home_)},
                              {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                              {"ARVENDO_PORTAL_ORIGIN", portal_origin()},
                              {"ARVENDO_HEADLESS", "1"},
                              {"ARVENDO_CHROME", "/usr/lib/chromium/chromium"}},
                             300s);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  Json record = read_json_file(report / "run.private.json").value_or(Json());
  EXPECT_EQ(record["version"], "0.2.20");
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["accepted"], true);
  EXPECT_EQ(record["downloaded"], true);
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["job_id"], job);
  EXPECT_EQ(record["outcome"], "downloaded");
  EXPECT_EQ(record["collection_method"], "automated_browser");
  Json uploads = sim_->uploads();
  ASSERT_EQ(uploads.size(), 1u);

  fs::path empty = home_ / "empty";
  auto second = arvendo({"--run-once", "--report-dir", utf8_from_path(empty)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(read_json_file(empty / "run.private.json").value_or(Json())["status"], "no_eligible_job");
}

// The real executable killed (SIGKILL) right after each journal write of an
// isolated collection in a headless Chromium, then run again on the same job:
// the PDFs it held are neither lost nor asked of the portal again, none is
// uploaded twice, the job is completed once per lease, and no journal is left
// open for the tenant's next run.
TEST_F(Cli, RealExecutableKilledAfterEachJournalWriteEndsTheJobOnTheNextRun) {
  ASSERT_EQ(arvendo({"--login", "--report-dir", utf8_from_path(home_ / "login")}).exit_code, 0);
  struct Row {
    std::string stop_after;  // the journal write the first run is killed after
    std::string outcome;     // of the job's last lease in the end
    bool held;               // the killed run held the job's PDFs
  };
  const std::vector<Row> rows = {
      {"browser_running", "cancelled", false},  // nothing obtained: the job goes back to the queue
      {"upload", "downloaded", true},           // collected, nothing uploaded
      {"upload:2", "downloaded", true},         // one of the two PDFs uploaded
      {"complete", "downloaded", true},         // every PDF uploaded, not yet completed
  };
  const std::map<std::string, std::string> environment = {
      {"LOCALAPPDATA", utf8_from_path(home_)},       {"HOME", utf8_from_path(home_)},
      {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")}, {"ARVENDO_PORTAL_ORIGIN", portal_origin()},
      {"ARVENDO_HEADLESS", "1"},                    {"ARVENDO_CHROME", "/usr/lib/chromium/chromium"}};
  const fs::path spool = tenant_folder() / "spool";
  int unit = 30004000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stop_after);
    const std::string uc = std::to_string(++unit);
    const std::string job = sim_->seed_job(Json{{"uc", uc},
                                                {"mode", "segunda-via"},
                                                {"history_count", 2},
                                                {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"},
                                                            {"birth_date", "01/02/1980"}}}});
    sim_->admin("PUT", "/__admin/portal/units/" + uc, Json{{"references", {"2024-05", "2024-04"}}});
    const std::vector<std::string> args = {ARVENDO_EXE, "--run-once",  "--tenant", "VORELIA",
                                           "--job-id",  job,           "--report-dir"};
    auto of_job = [&](const Json& records) {
      size_t n = 0;
      for (const auto& r : records) n += r.value("job_id", "") == job;
      return n;
    };
    auto portal_downloads = [&] {
      size_t n = 0;
      const Json portal = sim_->admin("GET", "/__admin/portal");
      for (const auto& event : portal["events"])
        n += event.value("kind", "") == "download" && event.value("uc", "") == uc;
      return n;
    };

    // The first run, held right after the journal write and killed there.
    ProcessOptions options;
    options.args = args;
    options.args.push_back(utf8_from_path(home_ / ("killed-" + uc)));
    options.env = environment;
    options.env["ARVENDO_STOP_AFTER_JOURNAL"] = row.stop_after;
    auto said = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    options.on_output = [said, mutex](std::string_view piece) {
      std::lock_guard lock(*mutex);
      said->append(piece);
    };
    options.errors = Stream::discard;
    Process first = Process::start(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline && !first.wait_for(100ms)) {
      std::lock_guard lock(*mutex);
      held = said->find("waiting to be stopped") != std::string::npos;
    }
    ASSERT_TRUE(held) << *said;
    first.terminate();  // SIGKILL to its process group; its Chromium dies with it
    first.wait();
    const size_t downloads_at_kill = portal_downloads();
    const size_t uploads_at_kill = of_job(sim_->uploads());
    EXPECT_EQ(downloads_at_kill, row.held ? 2u : 0u);

    // The next run of the same job carries the journal on to its end.
    std::vector<std::string> again = args;
    again.push_back(utf8_from_path(home_ / ("again-" + uc)));
    auto run = run_and_capture(again, environment, 300s);
    ASSERT_FALSE(run.timed_out);
    if (row.held) {
      EXPECT_EQ(run.exit_code, 0) << run.errors;
      EXPECT_EQ(portal_downloads(), downloads_at_kill) << "the portal was asked again for PDFs already held";
    }

    // What the matrix holds: each PDF of the job once, one completion per lease.
    std::map<std::string, int> uploads_of;
    for (const auto& upload : sim_->uploads())
      if (upload.value("job_id", "") == job) ++uploads_of[upload.value("sha256", "")];
    for (const auto& [digest, n] : uploads_of) EXPECT_EQ(n, 1) << digest;
    EXPECT_EQ(uploads_of.size(), row.held ? 2u : 0u);
    EXPECT_GE(of_job(sim_->uploads()), uploads_at_kill);
    std::map<std::string, int> completions_of;
    for (const auto& completion : sim_->completions())
      if (completion.value("job_id", "") == job) ++completions_of[completion.value("lease_id", "")];
    EXPECT_EQ(completions_of.size(), 1u);
    for (const auto& [lease, n] : completions_of) EXPECT_EQ(n, 1) << lease;

    // Every work folder of the job ends with the matrix's receipt.
    std::string last_outcome;
    for (const auto& lease : sim_->leases()) {
      if (lease.value("job_id", "") != job) continue;
      const fs::path folder = spool / lease.value("lease_id", "");
      ASSERT_TRUE(fs::exists(folder / "matrix-receipt.private.json")) << folder << run.errors;
      Json receipt = read_json_file(folder / "matrix-receipt.private.json").value_or(Json());
      EXPECT_EQ(receipt["accepted"], true);
      last_outcome = receipt.value("outcome", "");
    }
    EXPECT_EQ(last_outcome, row.outcome);
  }
}

TEST_F(Cli, BrowserCheckWritesItsReport) {
  fs::path report = home_ / "check";
  auto run = run_and_capture({ARVENDO_EXE, "--browser-check", "--report-dir", utf8_from_path(report)},
                             {{"LOCALAPPDATA", utf8_from_path(home_)},
                              {"HOME", utf8_from_path(home_)},
                              {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                              {"ARVENDO_HEADLESS", "1"},
                              {"ARVENDO_CHROME", "/usr/lib/chromium/chromium"}},
                             180s);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.errors << run.output;
  Json written = read_json_file(report / "report.json").value_or(Json());
  EXPECT_EQ(written["ok"], true);
  EXPECT_EQ(written["browser_check"]["ok"], true);
  EXPECT_GE(written["browser_check"].value("wait_after_submit_seconds", 0.0), 9.0);
  // The same report on one line of standard output.
  EXPECT_EQ(parse_json(run.output).value_or(Json()), written);
  EXPECT_EQ(read_file(report / "report.json").value_or("").find('\n') != std::string::npos, true);
}

// State files of the data root that are damaged, deeper than any answer the
// matrix may send, or larger than one: each is refused with its own message,
// without a crash and without claiming a job.
TEST_F(Cli, DamagedStateFilesAreRefusedWithTheirOwnMessages) {
  logged_in_with_a_job();
  // The claim fails at the matrix: a run that gets that far went past the journal.
  sim_->add_fault(Json{{"path", "/oauth/local-agent/leases"}, {"method", "POST"}, {"kind", "status"}, {"status", 503},
                       {"count", -1}});
  const std::string claim_failed = "Matriz temporariamente indisponivel (HTTP 503).";
  fs::path folder = tenant_folder() / "spool" / "lease-planted";
  fs::path journal = folder / "result.private.json";
  const fs::path aside = tenant_folder() / "set-aside" / "lease-planted";

  // Damaged journals: each is set aside whole and the run goes on.
  struct Planted {
    std::string what;
    std::function<void()> plant;
  };
  const std::vector<Planted> journals = {
      // 100,000 levels in 200 KB.
      {"deep", [&] { write_text_file(journal, std::string(100000, '[') + std::string(100000, ']')); }},
      {"deep-lease",
       [&] { write_text_file(journal, "{\"lease\": " + std::string(100000, '[') + std::string(100000, ']') + "}"); }},
      // A valid JSON text one byte over the bound.
      {"large", [&] { write_text_file(journal, "{\"pad\": \"" + std::string(2000001 - 11, 'a') + "\"}"); }},
      // 1 GiB, refused before it is read (sparse: it takes no disk).
      {"huge",
       [&] {
         { std::ofstream create(journal); }
         fs::resize_file(journal, 1ull << 30);
       }},
  };
  for (const auto& j : journals) {
    SCOPED_TRACE(j.what);
    fs::create_directories(folder);
    j.plant();
    const auto size = fs::file_size(journal);
    EXPECT_EQ(run_once_error(j.what), claim_failed);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(fs::file_size(aside / "result.private.json"), size) << "kept whole";
    fs::remove_all(aside);
  }

  write_text_file(home_ / "Arvendo" / "update-sequence.json",
                  "{\"sequence\": " + std::string(1000, '[') + std::string(1000, ']') + "}");
  EXPECT_EQ(run_once_error("marker"), "Registro de sequencia das atualizacoes ilegivel ou invalido.");
  fs::remove(home_ / "Arvendo" / "update-sequence.json");

  // A damaged login names the login, not the tenant.
  fs::path login = tenant_folder() / "authorization.dpapi";
  std::string stored = read_file(login).value();
  write_text_file(login, stored.substr(0, stored.size() / 2));
  EXPECT_EQ(run_once_error("login"),
            "Login protegido deste contratante nao pode ser lido (autorizacao ou chave de protecao danificada). Entre "
            "novamente; nenhuma tarefa foi reservada.");
  EXPECT_TRUE(sim_->leases().empty()) << "no job was claimed";
}

// A spool that cannot take a work folder is found before a job is claimed:
// no lease is left at the matrix without a journal, and the run record says
// what is wrong.
TEST_F(Cli, UnusableSpoolIsFoundBeforeAnyClaim) {
  logged_in_with_a_job();
  const std::string unavailable =
      "A pasta de trabalho deste contratante nao aceita arquivos. Nenhuma tarefa foi reservada.";
  fs::path spool = tenant_folder() / "spool";
  auto immutable = [](const fs::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  };
  struct Case {
    std::string what;
    std::function<bool()> plant;  // false: this machine cannot make that state
    std::function<void()> undo;
  };
  std::vector<Case> cases = {
      {"a file in its place", [&] { write_text_file(spool, "x"); return true; }, [&] { fs::remove(spool); }},
      {"a dangling link", [&] { fs::create_symlink(home_ / "nowhere", spool); return true; },
       [&] { fs::remove(spool); }},
      {"a link to a real folder",
       [&] {
         fs::create_directories(home_ / "elsewhere");
         fs::create_symlink(home_ / "elsewhere", spool);
         return true;
       },
       [&] { fs::remove(spool); }},
      {"read-only",
       [&] {
         fs::create_directories(spool);
         // Permissions do not bind the superuser; the immutable flag does,
         // where the container grants it.
         if (::geteuid() == 0) return immutable(spool, true);
         fs::permissions(spool, fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       [&] {
         if (::geteuid() == 0) immutable(spool, false);
         fs::permissions(spool, fs::perms::owner_all);
         fs::remove_all(spool);
       }},
  };
  std::string not_here;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.plant()) {
      not_here = c.what;
      c.undo();
      continue;
    }
    EXPECT_EQ(run_once_error("spool"), unavailable);
    c.undo();
    EXPECT_TRUE(sim_->leases().empty()) << "no job was claimed";
  }
  if (!not_here.empty()) GTEST_SKIP() << "this machine cannot make the case: " << not_here;
}

// Files and folders the run cannot use, each with its own message: in the run
// record when it can be written, else on standard error. A full disk is
// stood in for by a file-size limit on the process (its writes then fail with
// "file too large" where a full disk says "no space"; both are a failed write
// to the agent), with the signal of that limit ignored as a full disk sends
// none.
TEST_F(Cli, UnusableFilesAndFoldersEachGiveTheirOwnMessage) {
  logged_in_with_a_job();
  const fs::path sequence = home_ / "Arvendo" / "update-sequence.json";
  const fs::path key = home_ / "key" / "secret-store.key";
  const std::string login_text =
      "Login protegido deste contratante nao pode ser lido (autorizacao ou chave de protecao danificada). Entre "
      "novamente; nenhuma tarefa foi reservada.";
  struct Row {
    std::string what;
    std::function<void()> plant, undo;
    std::vector<std::string> prefix;  // runs the program through this
    std::string expected;             // the record's error, or the start of standard error without a record
    bool record = true;
    bool handed_back = false;  // a job was claimed and given back to the queue
  };
  std::string stored_key;
  const std::vector<Row> rows = {
      {"a folder in place of update-sequence.json", [&] {
         fs::remove(sequence);
         fs::create_directories(sequence / "inside");
       },
       [&] { fs::remove_all(sequence); }, {},
       "Nao foi possivel gravar ou ler um arquivo do Arvendo neste computador (disco cheio, pasta no lugar de um "
       "arquivo"},
      {"a damaged login key",
       [&] {
         stored_key = read_file(key).value();
         write_text_file(key, stored_key.substr(0, 7));
       },
       [&] { write_text_file(key, stored_key); }, {}, login_text},
      {"a file in place of the report folder", [] {}, [] {}, {},
       "Arvendo: O registro da execucao nao pode ser gravado: a pasta do relatorio nao aceita arquivos", false},
      {"a full disk", [] {}, [] {},
       {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""},
       "A pasta de trabalho deste contratante nao aceita arquivos. A tarefa ", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.plant();
    const fs::path report = home_ / "report";
    if (!row.record) write_text_file(report, "not a folder");
    std::vector<std::string> args = row.prefix;
    args.push_back(ARVENDO_EXE);
    for (const char* a : {"--run-once", "--tenant", "VORELIA", "--report-dir"}) args.push_back(a);
    args.push_back(utf8_from_path(report));
    auto run = run_and_capture(args,
                               {{"LOCALAPPDATA", utf8_from_path(home_)},
                                {"HOME", utf8_from_path(home_)},
                                {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key")},
                                {"ARVENDO_CHROME", APPROVE_SCRIPT}},
                               60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    if (row.record) {
      Json record = read_json_file(report / "run.private.json").value_or(Json());
      EXPECT_EQ(record["ok"], false) << run.errors;
      EXPECT_EQ(record.value("error", "").rfind(row.expected, 0), 0u) << record.dump() << run.errors;
    } else {
      EXPECT_EQ(read_file(report), "not a folder") << "left as it was";
      EXPECT_NE(run.errors.find(row.expected), std::string::npos) << run.errors;
      EXPECT_NE(run.errors.find(utf8_from_path(report)), std::string::npos) << "the folder is named";
    }
    // Nothing held by this run: no job stays reserved to it.
    for (const auto& lease : sim_->leases())
      EXPECT_EQ(lease.value("state", ""), row.handed_back ? "completed" : "") << lease.dump();
    EXPECT_EQ(sim_->leases().size(), row.handed_back ? 1u : 0u);
    fs::remove_all(report);
    row.undo();
  }
}
