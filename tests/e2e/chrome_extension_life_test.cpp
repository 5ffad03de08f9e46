// Collection in the user's Chrome under ordinary use, end to end with the
// real extension, the real native host and the portal imitation: other tabs
// download files while a job runs, Chrome stops the extension's service
// worker in the middle of a job and between two jobs, and the answer to a
// decisive report is lost on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chrome/bridge.h"
#include "chrome/collect.h"
#include "chrome/native_protocol.h"
#include "chrome/setup.h"
#include "chrome_case.h"
#include "chrome_rig.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "runtime/session.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

bool is_op(const Json& request, const std::string& op) { return request.value("op", Json()) == op; }
bool is_stage(const Json& request, const std::string& code) {
  return is_op(request, "stage") && request.value("code", Json()) == code;
}

// The extension's end-to-end fixture (chrome_case.h), with what these cases
// add: the user's download folder, requests lost on the way, the service
// worker stopped.
class ChromeExtensionLife : public ChromeExtension {
 protected:
  fs::path downloads() const { return dir_ / "home" / "Downloads"; }

  // A second-copy job for a UC of its own.
  std::string seed(const Json& unit, const std::string& competence) {
    return ChromeExtension::seed(unit, "segunda-via", competence);
  }

  // Runs one job; `watch` sees every request the bridge receives (on its
  // listener thread) and may lose it on the way by giving true.
  Json run(const std::string& job, bool launch, bool continue_queue = false,
           std::function<bool(const Json&)> watch = {},
           std::chrono::milliseconds silence = ChromeCollectOptions{}.silence) {
    ChromeCollectOptions options;
    options.overall = 120s;
    options.silence = silence;
    options.lose_request = std::move(watch);
    EventQueue events;
    return runtime_->run_one(job, {}, chrome_collector(event_sink(events), launch, continue_queue, options));
  }

  // The service worker's target, or empty when it is not running.
  std::string worker_target() {
    const std::string prefix = "chrome-extension://" + extension_id_ + "/";
    const Json targets = chromium_->call("Target.getTargets")["targetInfos"];
    for (const auto& target : targets)
      if (target["type"] == "service_worker" && target["url"].get<std::string>().rfind(prefix, 0) == 0)
        return target["targetId"].get<std::string>();
    return "";
  }
  // Stops the extension's service worker as Chrome does when it is idle.
  void stop_worker() {
    std::string target = worker_target();
    ASSERT_FALSE(target.empty()) << "the worker runs";
    try {
      chromium_->call("Target.closeTarget", {{"targetId", target}});
    } catch (const std::runtime_error&) {
      // Not every Chromium closes a worker's target: stop every worker of
      // the profile through one of its pages instead.
      const Json targets = chromium_->call("Target.getTargets")["targetInfos"];
      for (const auto& page : targets) {
        if (page["type"] != "page") continue;
        std::string session = chromium_->call("Target.attachToTarget", {{"targetId", page["targetId"]}, {"flatten", true}})["sessionId"];
        chromium_->call("ServiceWorker.stopAllWorkers", Json::object(), session);
        chromium_->call("Target.detachFromTarget", {{"sessionId", session}});
        break;
      }
    }
    ASSERT_TRUE(eventually([&] { return worker_target() != target; }, 10s)) << "the worker stopped";
  }

  // The PDFs staged into the job's work folders.
  std::vector<std::string> staged_hashes() const {
    std::vector<std::string> hashes;
    for (const auto& entry : fs::recursive_directory_iterator(data_root() / "VORELIA" / "spool"))
      if (entry.path().extension() == ".pdf") hashes.push_back(sha256_file(entry.path()));
    return hashes;
  }
  // The receipts the agent wrote beside the journals, as text.
  std::string receipts_text() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(data_root() / "VORELIA" / "spool"))
      if (entry.path().filename() == "matrix-receipt.private.json") all += read_file(entry.path()).value_or("");
    return all;
  }
};

// While the job's request is armed and before its tab asks for the bill,
// two other tabs download a PDF: one from the portal's own origin, one from
// elsewhere. The job archives the bill its own tab downloaded; neither other
// file is staged.
TEST_F(ChromeExtensionLife, AJobTakesOnlyTheDownloadItsOwnTabCaused) {
  start_chromium();
  std::string job = seed({{"references", {"2024-05"}}}, "2024-05");
  const std::string other = std::to_string(std::stoll(uc_) + 500);
  std::string elsewhere = portal();
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  const fs::path from_portal = downloads() / ("fatura-" + other + "-2024-05.pdf");
  const fs::path from_elsewhere = downloads() / ("fatura-" + other + "1-2024-05.pdf");

  std::atomic<bool> others_done{false};
  Json result = run(job, true, false, [&](const Json& request) {
    // The driver reports this stage after `arm` and before it clicks.
    if (is_stage(request, "pdf_download") && !others_done.exchange(true)) {
      chromium_->open_tab(portal() + "/AgenciaGO/api/arquivo?uc=" + other + "&ref=2024-05");
      chromium_->open_tab(elsewhere + "/AgenciaGO/api/arquivo?uc=" + other + "1&ref=2024-05");
      eventually([&] { return fs::exists(from_portal) && fs::exists(from_elsewhere); }, 5s);
    }
    return false;
  });

  ASSERT_TRUE(others_done);
  ASSERT_TRUE(fs::exists(from_portal)) << "the other tabs downloaded while the job was armed";
  ASSERT_TRUE(fs::exists(from_elsewhere));
  EXPECT_EQ(result["outcome"], "downloaded") << result.dump();
  const fs::path own = downloads() / ("fatura-" + uc_ + "-2024-05.pdf");
  ASSERT_TRUE(fs::exists(own));
  const std::string own_hash = sha256_file(own);
  ASSERT_NE(own_hash, sha256_file(from_portal)) << "the bills differ, so the archive tells them apart";
  Json uploads = of_job(sim->uploads(), job);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["sha256"], own_hash);
  // The matrix's receipt names that upload as the job's archived PDF.
  EXPECT_NE(receipts_text().find(uploads[0]["upload_id"].dump()), std::string::npos) << receipts_text();
  EXPECT_EQ(staged_hashes(), std::vector<std::string>{own_hash});
}

// Chrome stops the worker while a request of the job is on its way, and
// again while it waits for the next job of the run: both jobs archive, the
// second found by the extension itself, without another launch page.
TEST_F(ChromeExtensionLife, AWorkerStoppedInTheMiddleOfAJobAndBetweenJobsResumes) {
  start_chromium();
  std::string first = seed({{"references", {"2024-05"}}}, "2024-05");
  std::atomic<bool> stopped{false};
  Json one = run(first, true, /*continue_queue=*/true, [&](const Json& request) {
    if (is_stage(request, "invoice_list") && !stopped.exchange(true)) stop_worker();
    return false;
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(one["outcome"], "downloaded") << one.dump();

  std::string second = seed({{"references", {"2024-06", "2024-05"}}}, "2024-06");
  stop_worker();
  Json two = run(second, /*launch=*/false);
  EXPECT_EQ(two["outcome"], "downloaded") << two.dump();
  EXPECT_EQ(of_job(sim->completions(), first).size(), 1u);
  EXPECT_EQ(of_job(sim->completions(), second).size(), 1u);
  EXPECT_EQ(chrome_starts().size(), 1u) << "one launch page for the run";
}

// The first `outcome` of the job is lost on the way to the application, as a
// connection that breaks does it; the extension sends it again and the job
// ends with what the portal showed, long before its own deadline.
TEST_F(ChromeExtensionLife, AnOutcomeLostOnTheWayIsSentAgainAndDecidesTheJob) {
  start_chromium();
  std::string job = seed({{"references", {"2024-04"}}}, "2024-05");  // no bill for 2024-05
  std::atomic<int> outcomes{0};
  Json result = run(job, true, false, [&](const Json& request) { return is_op(request, "outcome") && ++outcomes == 1; });
  EXPECT_EQ(result["outcome"], "not_available") << result.dump();
  EXPECT_EQ(outcomes, 2) << "lost once, then delivered";
  ASSERT_EQ(of_job(sim->observations(), job).size(), 1u);
  EXPECT_TRUE(of_job(sim->uploads(), job).empty());
}

// From the job's first `outcome` on, nothing reaches the application, as
// when the local link breaks for good: the extension keeps re-sending its
// report and its pings go unheard, and the job ends as a failed local link
// well within its own deadline, with nothing archived or completed. (The
// product waits 150 s of silence; the extension pings every 15 s, so 40 s
// here still leaves room for two pings before the report.)
TEST_F(ChromeExtensionLife, AnOutcomeThatCanNeverBeDeliveredEndsAsAFailedLocalLink) {
  start_chromium();
  std::string job = seed({{"references", {"2024-04"}}}, "2024-05");  // no bill for 2024-05
  std::atomic<bool> broken{false};
  std::atomic<int> resent{0};
  const auto begun = std::chrono::steady_clock::now();
  try {
    run(job, true, false, [&](const Json& request) {
      if (is_op(request, "outcome") && broken.exchange(true)) ++resent;
      return broken.load();
    }, 40s);
    ADD_FAILURE() << "the job ended as if its report had arrived";
  } catch (const ChromeConnectionError& failed) {
    EXPECT_STREQ(failed.what(), LOCAL_CONNECTION_FAILED_TEXT);
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(broken);
  EXPECT_GE(resent, 1) << "the extension sent its report again";
  EXPECT_LT(took, 100s) << "long before the job's own deadline";
  EXPECT_TRUE(of_job(sim->uploads(), job).empty());
  EXPECT_TRUE(of_job(sim->completions(), job).empty());
}

// Two profiles in the user's Chrome, the extension in one of them: setup
// finds it in the profile's own preferences as the running Chromium wrote
// them, never picks the other, and the launch page opens there, where the
// job runs to its receipt.
TEST_F(ChromeExtensionLife, TheLaunchPageOpensInTheProfileThatHoldsTheExtension) {
  start_chromium();
  const fs::path user_data = dir_ / "profile";
  fs::create_directories(user_data / "Profile 1");
  write_text_file(user_data / "Profile 1" / "Preferences", R"({"extensions": {"settings": {}}, "profile": {"name": "Outro"}})");
  ::setenv("ARVENDO_CHROME_USER_DATA", utf8_from_path(user_data).c_str(), 1);
  // Chromium writes its preferences a few seconds after a change.
  ASSERT_TRUE(eventually([&] { return profile_with_extension(user_data, extension_id_).has_value(); }, 60s));
  EXPECT_EQ(profile_with_extension(user_data, extension_id_), "Default");
  stage_extension(ARVENDO_EXTENSION_DIR, dir_ / "package", portal());
  prepare_chrome(data_root(), fs::path(ARVENDO_HOST_EXE), dir_ / "package");
  ::unsetenv("ARVENDO_CHROME_USER_DATA");
  EXPECT_EQ(recorded_chrome_profile(data_root() / "chrome-bridge"), "Default");

  std::string job = seed({{"references", {"2024-05"}}}, "2024-05");
  Json result = run(job, true);
  EXPECT_EQ(result["outcome"], "downloaded") << result.dump();
  std::istringstream starts(read_file(dir_ / "chrome-starts.log").value_or(""));
  std::string first;
  std::getline(starts, first);
  EXPECT_EQ(first.rfind("--profile-directory=Default --new-tab " + EXTENSION_ORIGIN() + "launch.html#", 0), 0u) << first;
}

}  // namespace
