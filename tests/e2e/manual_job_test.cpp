// End to end on every build, Windows under Wine included: the real Arvendo
// executable logs in against the real simulator over HTTPS (the approval
// scripted through the simulator), stores its authorization with the
// platform's secret store (DPAPI on Windows), and a job run with a manual
// collector (manual_job_driver, a staged fixture PDF) ends with a verified
// receipt.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "diagnostics/diagnostics.h"
#include "matrix_sim.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// The arguments that the Chrome stand-in recorded (it runs detached and
// writes its file in one rename), or nothing after `limit`.
std::string wait_for_record(const fs::path& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return read_file(path).value_or("");
}

TEST(ManualJobEndToEnd, LoginIsStoredProtectedAndAManualJobEndsWithAVerifiedReceipt) {
  fs::path home = fs::temp_directory_path() / ("arvendo-e2e-" + new_request_id());
  fs::create_directories(home);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{home};

  MatrixSimOptions sim_options;
  sim_options.login_interval = 1;
  MatrixSim sim(sim_options);
  sim.use_as_matrix();
  sim.announce_release("0.2.20", "0.2.20", 1);
  const fs::path opened = home / "chrome-arguments.txt";
  const std::map<std::string, std::string> env = {{"LOCALAPPDATA", utf8_from_path(home)},
                                                  {"HOME", utf8_from_path(home)},
                                                  {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(home / "key")},
                                                  {"ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS},
                                                  {"ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(opened)}};

  // Login: Arvendo opens the verification page and waits for the approval.
  ProcessOptions login;
  login.args = {ARVENDO_EXE, "--login", "--tenant", "VORELIA", "--report-dir", utf8_from_path(home / "login")};
  login.env = env;
  Process arvendo = Process::start(login);
  Json approved = sim.approve_login({}, 60s);
  ASSERT_EQ(arvendo.wait_for(60s), 0) << arvendo.take_errors();
  EXPECT_EQ(read_file(home / "login" / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  // Chrome was asked to open the verification page, and nothing else.
  std::string chrome = wait_for_record(opened, 30s);
  EXPECT_EQ(chrome.rfind("1\n" + sim.origin() + "/oauth/local-agent/verify?", 0), 0u) << chrome;

  // The authorization is stored only as the secret store's blob, which this
  // user (this process) can open and which names the approved device.
  fs::path stored = home / "Arvendo" / "VORELIA" / "authorization.dpapi";
  std::string blob = read_file(stored).value_or("");
  std::string device_id = approved.at("device_id").get<std::string>();
  ASSERT_GE(device_id.size(), 8u);
  EXPECT_EQ(blob.find(device_id), std::string::npos);
  // The Linux stand-in's key is in the folder Arvendo was given; DPAPI needs
  // only this user.
  set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(home / "key"));
  std::string plain = unprotect(blob);
  EXPECT_EQ(parse_json(plain).value_or(Json()).value("device_id", ""), device_id);

  // One job with the manual collector and the fixture PDF.
  std::string job = sim.seed_job({{"uc", "12345678"},
                                  {"holder", {{"name", "Maria da Silva"},
                                              {"document", "12345678901"},
                                              {"birth_date", "31/12/1980"}}}});
  fs::path pdf = home / "fatura.pdf";
  write_text_file(pdf, fixture_pdf());
  ProcessResult run = run_and_capture({MANUAL_JOB_DRIVER, "VORELIA", job, utf8_from_path(pdf)}, env, 120s);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
  Json result = parse_json(run.output).value_or(Json());
  EXPECT_EQ(result.value("job_id", ""), job);
  EXPECT_EQ(result.value("collection_method", ""), "user_selected_pdf");
  EXPECT_EQ(result.value("status", ""), "done");

  fs::path spool = home / "Arvendo" / "VORELIA" / "spool";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(spool)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  Json receipt = read_json_file(folders[0] / "matrix-receipt.private.json").value_or(Json());
  EXPECT_EQ(receipt["uploaded_ids"], result["uploaded_ids"]);
  Json uploads = sim.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].value("sha256", ""), sha256_hex(fixture_pdf()));
  EXPECT_EQ(sim.completions().size(), 1u);
}

}  // namespace
