// An attempt that ended while its collector was running (a kill, or a failure
// the execution does not classify) leaves its journal in browser_running. A
// complete PDF already in the work folder is settled into an upload by the
// stop, by a batch and, for the isolated profile, by any later walk, so the
// portal is never asked again for it; a folder without one keeps blocking.
#include <atomic>

#include "collectors/staging.h"
#include "runtime_support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;

namespace {

const char* const INTERRUPTED =
    "Tentativa anterior interrompida. Confira a evidencia local e a tarefa na matriz antes de outra consulta.";

std::string bill(const std::string& tag) { return pdf_bytes(tag); }

class Settlement : public RuntimeFixture {
 protected:
  // Runs `job` with a collector that leaves `leave` in the work folder and
  // then fails in a way that keeps the journal in browser_running.
  fs::path interrupted(LocalRuntime& runtime, const std::string& job, bool chrome,
                       const std::function<void(const fs::path&)>& leave) {
    fs::path folder;
    auto fail_after = [&](const fs::path& work) {
      folder = work;
      leave(work);
      throw AccessDenied(RENEWAL_NOT_CONFIRMED);
    };
    if (chrome) {
      ChromeCollector collector = [&](const Lease&, const fs::path& work, auto&&...) -> ChromeOutput {
        fail_after(work);
        return Paths{};
      };
      EXPECT_THROW(runtime.run_one(job, {}, collector), AccessDenied);
    } else {
      runtime.options.default_collector = [&](const Lease&, const fs::path& work, auto&&...) -> Paths {
        fail_after(work);
        return Paths{};
      };
      EXPECT_THROW(runtime.run_one(job), AccessDenied);
    }
    EXPECT_EQ(journal(folder)["phase"], "browser_running");
    return folder;
  }

  // A collector that fails the test when called: the portal must not be asked again.
  static ChromeCollector no_chrome() {
    return [](auto&&...) -> ChromeOutput {
      ADD_FAILURE() << "the portal was asked again";
      return Paths{};
    };
  }
};

// Staged through the real staging from a download outside the folder.
void stage(const fs::path& folder, const std::string& bytes) {
  fs::path download = folder.parent_path().parent_path() / "download.pdf";
  write_text_file(download, bytes);
  stage_selected_pdf(download, folder, METHOD_AUTOMATED_BROWSER);
}

}  // namespace

// The stop used to turn a Chrome attempt with its PDF already staged into a
// cancellation; it now keeps the PDF for the upload.
TEST_F(Settlement, StopKeepsAStagedChromePdfAndTheJobResumesWithoutThePortal) {
  auto runtime = logged_in();
  std::string job = seed();
  fs::path folder = interrupted(*runtime, job, true, [](const fs::path& work) { stage(work, bill("chrome")); });

  EXPECT_EQ(runtime->stop_and_release()["paused"], 1);
  Json paused = journal(folder);
  EXPECT_EQ(paused["phase"], "upload");
  EXPECT_EQ(paused["outcome"], "downloaded");
  EXPECT_EQ(paused["files"], Json::array({"chrome-" + sha256_hex(bill("chrome")) + ".pdf"}));
  EXPECT_EQ(paused["detail"], RECOVERED_DETAIL);
  EXPECT_EQ(paused["local_pause"]["reason"], "user_stop");
  EXPECT_FALSE(paused.contains("stop_previous_state"));

  runtime->stop->clear();
  Json result = runtime->run_one(job, {}, no_chrome());
  EXPECT_EQ(result["downloaded"], true);
  EXPECT_EQ(result["outcome"], "downloaded");
  ASSERT_EQ(sim_->uploads().size(), 1u);
  EXPECT_EQ(sim_->uploads()[0]["sha256"], sha256_hex(bill("chrome")));
}

// What the settlement takes from a work folder, by who settles it.
TEST_F(Settlement, OnlyWholePdfsOfTheAskedReferencesAreTaken) {
  auto runtime = logged_in();
  const std::string whole = bill("2024-05");
  const std::string cut = whole.substr(0, whole.size() / 2);
  // A linearized PDF: its first section ends with a marker of its own, so a
  // copy cut just after it still has "%%EOF" in its last KiB.
  const std::string first_section =
      "%PDF-1.5\n1 0 obj << /Linearized 1 /L 4000 >> endobj\nxref\n0 1\ntrailer << /Size 1 >>\n%%EOF\n";
  const std::string linearized = first_section + std::string(3000, 'x') + "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  const std::string torn_after_marker = linearized.substr(0, first_section.size() + 200);
  struct Case {
    std::string what;
    bool chrome;
    std::string competence;
    int history_count;
    std::map<std::string, std::string> files;  // name -> bytes left in the work folder
    std::vector<std::string> taken;            // empty: nothing to settle
  };
  std::vector<Case> cases = {
      {"isolated, asked month", false, "2024-05", 1, {{"2024-05.pdf", whole}}, {"2024-05.pdf"}},
      {"isolated, another month", false, "2024-05", 1, {{"2024-04.pdf", whole}}, {}},
      {"isolated, cut short", false, "2024-05", 1, {{"2024-05.pdf", cut}}, {}},
      {"isolated, not a PDF", false, "2024-05", 1, {{"2024-05.pdf", "<html>%%EOF</html>"}}, {}},
      {"isolated, linearized and whole", false, "2024-05", 1, {{"2024-05.pdf", linearized}}, {"2024-05.pdf"}},
      {"isolated, torn after an early marker", false, "2024-05", 1, {{"2024-05.pdf", torn_after_marker}}, {}},
      {"isolated, blanks after the marker", false, "2024-05", 1, {{"2024-05.pdf", whole + "\r\n \n"}},
       {"2024-05.pdf"}},
      {"isolated, zeros after the marker", false, "2024-05", 1,
       {{"2024-05.pdf", whole + std::string(64, '\0')}}, {}},
      {"isolated, newest months of the history",
       false,
       "",
       2,
       {{"2024-03.pdf", bill("03")}, {"2024-04.pdf", bill("04")}, {"2024-05.pdf", bill("05")}},
       {"2024-04.pdf", "2024-05.pdf"}},
      {"chrome, staged name matches", true, "2024-05", 1,
       {{"chrome-" + sha256_hex(whole) + ".pdf", whole}}, {"chrome-" + sha256_hex(whole) + ".pdf"}},
      {"chrome, copy cut short", true, "2024-05", 1, {{"chrome-" + sha256_hex(whole) + ".pdf", cut}}, {}},
      {"chrome, a month's name is not a staged PDF", true, "2024-05", 1, {{"2024-05.pdf", whole}}, {}},
  };
  for (const auto& c : cases) {
    for (const char* by : {"stop", "walk", "batch"}) {
      const std::string settler = by;
      if (settler == "batch" && !c.chrome) continue;  // a batch collects in Chrome
      SCOPED_TRACE(c.what + " by " + settler);
      std::string job = sim_->seed_job(
          Json{{"uc", "12345678"}, {"holder", holder()}, {"competence", c.competence}, {"history_count", c.history_count}});
      fs::path folder = interrupted(*runtime, job, c.chrome, [&](const fs::path& work) {
        for (const auto& [name, bytes] : c.files) write_text_file(work / name, bytes);
      });
      size_t uploads = sim_->uploads().size();
      Json result;
      if (settler == "stop") {
        EXPECT_EQ(runtime->stop_and_release()["paused"], 1);
        runtime->stop->clear();
        result = c.chrome ? runtime->run_one(job, {}, no_chrome()) : runtime->run_one(job);
      } else if (settler == "batch") {
        result = runtime->run_one(job, {}, no_chrome(), true);
      } else if (!c.chrome && !c.taken.empty()) {
        runtime->options.default_collector = [](auto&&...) -> Paths {
          ADD_FAILURE() << "the portal was asked again";
          return Paths{};
        };
        result = runtime->run_one();
      } else {
        // Nothing complete to settle, or a Chrome attempt: the walk keeps blocking.
        EXPECT_EQ(failure_of([&] { runtime->run_one(); }).rfind(INTERRUPTED, 0), 0u);
        EXPECT_EQ(runtime->stop_and_release()["paused"], 1);
        runtime->stop->clear();
        result = c.chrome ? runtime->run_one(job, {}, no_chrome()) : runtime->run_one(job);
      }
      EXPECT_EQ(result["job_id"], job);
      EXPECT_EQ(result["downloaded"], !c.taken.empty());
      EXPECT_EQ(result["outcome"], c.taken.empty() ? "cancelled" : "downloaded");
      EXPECT_EQ(sim_->uploads().size(), uploads + c.taken.size());
      Json files = journal(folder)["files"];
      std::vector<std::string> listed;
      for (const auto& f : files) listed.push_back(f.get<std::string>());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, c.taken);
      for (const auto& name : c.taken) {
        fs::path record = folder / name;
        record.replace_extension(".provenance.json");
        Json provenance = read_json_file(record).value_or(Json());
        EXPECT_EQ(provenance["sha256"], sha256_hex(c.files.at(name))) << name;
      }
      for (const auto& [name, bytes] : c.files) EXPECT_EQ(read_file(folder / name), bytes) << "left as it was";
    }
  }
}
