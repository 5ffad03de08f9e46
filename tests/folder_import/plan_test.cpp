// The plan over the scanned fixture folder, with and without a chosen month,
// and the rules it applies.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "folder_import/folder_import.h"
#include "import_folder.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// The pending list the matrix gives for the fixture's own folder (the jobs of
// the folders imported before it are done by then, except the interrupted one).
Json pending_rows(const Json& manifest) {
  // Builds matrix-shaped queued rows for every manifest job not marked "anteriores", with a fixed
  // holder.
  Json rows = Json::array();
  for (const auto& job : manifest["jobs"])
    if (job["for"] != "anteriores")
      rows.push_back(Json{{"job_id", job["job_id"]},
                          {"uc", job["uc"]},
                          {"holder", {{"name", "Maria"}}},
                          {"mode", job["mode"]},
                          {"competence", job["competence"]},
                          {"status", "queued"}});
  return rows;
}

ImportItem candidate(const std::string& name, const std::string& uc, const std::string& reference,
                     const std::string& sha256) {
  return ImportItem{name, uc, reference, sha256, "", std::string(STATE_CANDIDATE), ""};
}

// A minimal pending row with segunda-via as the default mode. uc is a Json, so a test can pass a
// number as well as a string.
Json row(const std::string& job_id, const Json& uc, const std::string& competence,
         const std::string& mode = "segunda-via") {
  return Json{{"job_id", job_id}, {"uc", uc}, {"mode", mode}, {"competence", competence}};
}

TEST(FolderImportPlan, FixtureFolderWithAndWithoutAChosenMonth) {
  test::Scratch scratch("plan");
  Json manifest = test::build_import_folder(scratch.root / "fixture");
  std::set<std::string> confirmed;
  // Digests of the entries marked already_archived stand for the confirmed set the scan checks
  // against.
  for (const auto& entry : manifest["entries"])
    if (entry["kind"] == "already_archived") confirmed.insert(entry["content_sha256"].get<std::string>());
  const ImportItems items = scan_folder(manifest["folder"].get<std::string>(), confirmed);
  // A copy taken before planning, compared at the end to show that plan_import left its input
  // untouched.
  const ImportItems scanned = items;

  // Two passes: "plan" with no chosen month and "chosen" with the manifest's chosen_reference.
  // Each entry records its expected result under the same key.
  for (const char* which : {"plan", "chosen"}) {
    SCOPED_TRACE(which);
    std::string reference = which == std::string("plan") ? "" : manifest["chosen_reference"].get<std::string>();
    ImportItems plan = plan_import(items, pending_rows(manifest), reference);
    // The plan keeps one item per scanned item, in the same order, so index i compares like with
    // like.
    ASSERT_EQ(plan.size(), items.size());
    std::set<std::string> states;
    for (size_t i = 0; i < plan.size(); ++i) {
      const Json& expected = manifest["entries"][i][which];
      SCOPED_TRACE(manifest["entries"][i]["name"].get<std::string>());
      if (manifest["entries"][i]["unstable"] == true) continue;  // a stable file here; the scan test covers it
      EXPECT_EQ(plan[i].path, items[i].path);
      EXPECT_EQ(plan[i].state, expected["state"]);
      EXPECT_EQ(plan[i].detail, expected["detail"]);
      EXPECT_EQ(plan[i].reference, expected["reference"]);
      EXPECT_EQ(plan[i].job_id, expected["job_id"]);
      EXPECT_EQ(plan[i].uc, items[i].uc);
      EXPECT_EQ(plan[i].sha256, items[i].sha256);
      states.insert(plan[i].state);
    }
    EXPECT_TRUE(states.contains("ready") && states.contains("duplicate") && states.contains("ignored"));
    // Ambiguous items appear only without a chosen month, because the chosen month settles every
    // file that has none.
    EXPECT_EQ(states.contains("ambiguous"), reference.empty());
  }
  EXPECT_EQ(items, scanned) << "planning never changes the scan";
}

TEST(FolderImportPlan, MalformedChosenMonthIsRefused) {
  // A malformed month is refused even when there is nothing to plan. An empty string means no
  // choice, and with no items it gives an empty plan.
  for (const char* bad : {"2025-2", "2025-13", "1999-12", "2025-01 ", "jan/2025"}) {
    try {
      plan_import({}, Json::array(), bad);
      ADD_FAILURE() << bad;
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), REFERENCE_MALFORMED) << bad;
    }
  }
  EXPECT_TRUE(plan_import({}, Json::array(), "").empty());
}

TEST(FolderImportPlan, JobChoiceAndFirstFileWins) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Item 0 has a padded UC and no month, item 1 names the month item 0 will get, item 2 has
  // another UC, and item 3 repeats item 0's bytes.
  ImportItems items = {
      candidate("/f/1.pdf", "0012345678", "", a),
      candidate("/f/2.pdf", "12345678", "2025-01", b),   // same pair as the first once planned
      candidate("/f/3.pdf", "87654321", "2025-01", c),
      candidate("/f/4.pdf", "11112222", "2025-01", a),   // the first file's bytes
  };
  // The last two rows, one without a job id and one that is not an object, must be passed over
  // without an error.
  Json pending = Json::array({row("job-9", "12345678", "2025-01", "historico"), row("job-7", "12345678", "2025-01"),
                              row("job-5", "12345678", "2025-01", "historico"), row("job-8", 87654321, "2025-01"),
                              row("job-6", "87654321", "2025-01"), row("job-1", "11112222", "2025-01"),
                              Json{{"uc", "12345678"}, {"competence", "2025-01"}}, Json("not a row")});
  ImportItems plan = plan_import(items, pending, "");
  EXPECT_EQ(plan[0].state, STATE_READY);
  // Item 0 gets 2025-01, the only pending month for its UC, and the segunda-via row is chosen even
  // though both historico ids sort before it.
  EXPECT_EQ(plan[0].job_id, "job-7");  // segunda-via before the smaller historico ids
  EXPECT_EQ(plan[0].reference, "2025-01");
  // Items are planned in order, so item 1 lands on the pair item 0 already took and becomes the
  // duplicate.
  EXPECT_EQ(plan[1].state, STATE_DUPLICATE);
  EXPECT_EQ(plan[1].detail, DETAIL_ALREADY_IN_BATCH);
  EXPECT_EQ(plan[1].job_id, "");
  // Both job-8 and job-6 are segunda-via, so the smaller id in text order, "job-6", is chosen.
  EXPECT_EQ(plan[2].job_id, "job-6");  // a numeric UC of the matrix matches too
  // Item 3 has the same bytes as item 0, so it is a duplicate whatever its UC.
  EXPECT_EQ(plan[3].state, STATE_DUPLICATE);

  // Without segunda-via, the smallest id in text order.
  pending = Json::array({row("job-10", "12345678", "2025-01", "historico"),
                         row("job-9", "12345678", "2025-01", "historico")});
  // In text order "job-10" sorts before "job-9", because '1' is less than '9'.
  EXPECT_EQ(plan_import({items[0]}, pending, "")[0].job_id, "job-10");
}

TEST(FolderImportPlan, ChosenMonthSettlesAFileWithoutOne) {
  ImportItems items = {candidate("/f/12345678.pdf", "12345678", "", std::string(64, 'a')),
                       candidate("/f/12345678 2025-01.pdf", "12345678", "2025-01", std::string(64, 'b'))};
  Json pending = Json::array({row("job-1", "12345678", "2025-01"), row("job-2", "12345678", "2025-02")});
  // A file without a month whose UC has two pending months cannot be settled alone.
  ImportItems plan = plan_import(items, pending, "");
  EXPECT_EQ(plan[0].state, STATE_AMBIGUOUS);
  EXPECT_EQ(plan[0].detail, DETAIL_CHOOSE_REFERENCE);
  EXPECT_EQ(plan[1].job_id, "job-1");

  plan = plan_import(items, pending, "2025-02");
  EXPECT_EQ(plan[0].state, STATE_READY);
  EXPECT_EQ(plan[0].job_id, "job-2");
  EXPECT_EQ(plan[0].reference, "2025-02");
  EXPECT_EQ(plan[1].job_id, "job-1") << "the name's own month wins over the choice";

  // Chosen month taken by the first file: the named one is the duplicate.
  plan = plan_import(items, pending, "2025-01");
  EXPECT_EQ(plan[0].job_id, "job-1");
  EXPECT_EQ(plan[1].state, STATE_DUPLICATE);
}

}  // namespace
}  // namespace arvendo
