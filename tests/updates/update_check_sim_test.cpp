// The update check against the real simulator: HTTPS on loopback, the
// simulator's own signing key installed as the release key.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "protocol/wire.h"
#include "release_fixture.h"
#include "support/matrix_sim.h"
#include "updates/update_check.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

class UpdateCheckSim : public ::testing::Test {
 protected:
  // Points the agent at the simulator before each test, so check_update(root) fetches from it.
  void SetUp() override { sim.use_as_matrix(); }

  test::MatrixSim sim;
  TempDir dir;
  fs::path root = dir.path() / "Arvendo";
  // Holds the highest sequence accepted so far; the tests check that every refusal leaves it
  // unchanged.
  fs::path marker = root / "update-sequence.json";

  // "(missing)" shows up in a failed comparison when no marker was written.
  std::string marker_text() { return read_file(marker).value_or("(missing)"); }
  void write_marker(std::string_view text) {
    fs::create_directories(root);
    std::ofstream(marker, std::ios::binary) << text;
  }
  // Keeps only the recorded requests for the manifest path, so other simulator traffic does not
  // change the counts.
  Json manifest_requests() {
    Json found = Json::array();
    for (const auto& r : sim.requests())
      if (r["path"] == std::string(API_PREFIX) + "/releases/manifest.json") found.push_back(r);
    return found;
  }
};

TEST_F(UpdateCheckSim, FetchesWithoutTokenVerifiesAndRecords) {
  Json m = valid_manifest();
  // With minimum_version equal to the offered version, the check reports the update as required as
  // well as available.
  m["minimum_version"] = "0.2.21";
  m["sequence"] = 12;
  sim.set_release_manifest(m);

  VerifiedRelease r = check_update(root);
  EXPECT_TRUE(r.update_required);
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(r.download_path, m["download_path"]);
  EXPECT_EQ(marker_text(), "{\"sequence\": 12}");

  Json requests = manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  // The manifest is fetched without an authorization header.
  EXPECT_EQ(requests[0]["authorization"], false);

  // The matrix rolls its release back: refused, the floor stays.
  m["sequence"] = 11;
  sim.set_release_manifest(m);
  // A sequence of 11 after 12 is refused as a rollback, and the marker keeps 12.
  EXPECT_EQ(refusal_of([&] { check_update(root); }), SEQUENCE_ROLLBACK);
  EXPECT_EQ(marker_text(), "{\"sequence\": 12}");
}

TEST_F(UpdateCheckSim, TamperedEnvelopeIsRefusedAndLeavesTheMarker) {
  write_marker("{\"sequence\": 3}");
  Json m = valid_manifest();
  sim.set_release_manifest(m);
  // The envelope is fetched as served, so its signature covers the original payload bytes.
  Json served = sim.request("GET", std::string(API_PREFIX) + "/releases/manifest.json").json();
  m["version"] = "9.9.9";  // the signature covers the old bytes
  served["payload"] = base64_encode(dump_json(m));
  // The edited envelope is installed as it stands, so the simulator cannot sign it again.
  sim.admin("POST", "/release", {{"envelope", served}});

  EXPECT_EQ(refusal_of([&] { check_update(root); }), SIGNATURE_INVALID);
  // The signature fails before the manifest's sequence 5 could replace 3, so the marker stays at
  // 3.
  EXPECT_EQ(marker_text(), "{\"sequence\": 3}");
}

TEST_F(UpdateCheckSim, RequestFailuresEndTheCheckBeforeTheMarker) {
  sim.set_release_manifest(valid_manifest());
  write_marker("not json");  // reading it would fail differently
  const std::string path = std::string(API_PREFIX) + "/releases/manifest.json";

  // Status 426 maps to AccessDenied.
  sim.add_fault({{"path", path}, {"kind", "status"}, {"status", 426}});
  EXPECT_THROW(check_update(root), AccessDenied);

  // Status 429 with Retry-After maps to MatrixUnavailable with reason rate_limit.
  sim.add_fault({{"path", path}, {"kind", "status"}, {"status", 429}, {"headers", {{"Retry-After", "30"}}}});
  try {
    check_update(root);
    ADD_FAILURE() << "accepted";
  } catch (const MatrixUnavailable& e) {
    EXPECT_EQ(e.reason, "rate_limit");
  }

  // A wrong content type is a ProtocolError, and the unread marker is still "not json" after all
  // three failures.
  sim.add_fault({{"path", path}, {"kind", "content_type"}});
  EXPECT_THROW(check_update(root), ProtocolError);
  EXPECT_EQ(marker_text(), "not json");
  EXPECT_EQ(manifest_requests().size(), 3u);  // none of these is retried
}

}  // namespace
