// The environment check against the real matrix simulator over HTTPS on
// 127.0.0.1, the secret store round trip, the fixture PDF and the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "arvendo/build_config.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "platform/system_info.h"
#include "scratch_environment.h"
#include "support/loopback_peer.h"
#include "support/matrix_sim.h"
#include "support/windows_skips.h"

namespace fs = std::filesystem;
using namespace arvendo;
using arvendo::test::MatrixSim;
using arvendo::test::MatrixSimOptions;
using arvendo::test::ScopedEnv;

namespace {

// Owned by ScratchEnvironment below, so it is set before any test body runs and freed only after
// all of them; every test and fake_chrome() dereference it on that assumption.
arvendo::test::Scratch* scratch = nullptr;

class ScratchEnvironment : public ::testing::Environment {
 public:
  // Building the Scratch also points HOME, the temporary folders and ARVENDO_SECRET_KEY_DIR inside
  // its root, so every check in this program runs against that folder.
  void SetUp() override { scratch = new arvendo::test::Scratch(); }
  void TearDown() override {
    delete scratch;
    scratch = nullptr;
  }
};
// Registered during static initialisation so gtest runs it before the first test; gtest owns the
// environment object, and the pointer is kept only so the call happens.
const auto* registered = ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

// Names come back in the order items() yields them, so comparing with a vector checks their order
// as well as the set.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The members environment_check() returns, in order; with the matrix probe on, matrix_http_status
// is appended after checked_at.
const std::vector<std::string> ENVIRONMENT_KEYS = {"version",    "platform",   "architecture",          "chrome_found",
                                                   "dpapi",      "matrix_tls", "production_collection", "checked_at"};

// Requires a trailing +00:00 and allows one to six fractional digits; full_match rejects any extra
// text, so a value ending in Z or carrying another offset fails.
bool is_utc_instant(const std::string& text) {
  static const Regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?\+00:00)");
  return utc.full_match(text);
}

// A file that exists, for chrome_path() to find.
fs::path fake_chrome() {
  // Made once per scratch folder and never marked executable; the checks only need the path to
  // exist.
  fs::path file = scratch->root() / "fake-chrome";
  if (!fs::exists(file)) std::ofstream(file) << "#!/bin/sh\nexit 1\n";
  return file;
}

}  // namespace

// ---- fixture PDF ----

TEST(FixturePdf, IsTheSame600BytesWithTheFixedOffsets) {
  const std::string pdf = fixture_pdf();
  ASSERT_EQ(pdf.size(), 600u);
  // A second call must give identical bytes, so the fixture is deterministic.
  EXPECT_EQ(pdf, fixture_pdf());
  EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.4\n");
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  // Any CR would shift every byte offset checked below.
  EXPECT_EQ(pdf.find('\r'), std::string::npos);

  // Byte offsets where objects 1 to 5 begin, right after the 9-byte header.
  const size_t objects[] = {9, 58, 115, 241, 347};
  for (int i = 0; i < 5; ++i) {
    const std::string head = std::to_string(i + 1) + " 0 obj\n";
    EXPECT_EQ(pdf.substr(objects[i], head.size()), head) << "object " << i + 1;
  }
  // The same offset that startxref names in the trailer.
  ASSERT_EQ(pdf.substr(417, 5), "xref\n");
  // The table's entries name the same offsets, 20 bytes each.
  EXPECT_EQ(pdf.substr(422, 4 + 20), "0 6\n0000000000 65535 f \n");
  for (int i = 0; i < 5; ++i) {
    char entry[21];
    // Ten zero-padded digits, generation, n, space and newline make exactly 20 bytes; the buffer's
    // 21st byte holds snprintf's terminator.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", objects[i]);
    // 446 is 422 plus the 4-byte subsection header and the 20-byte free entry.
    EXPECT_EQ(pdf.substr(446 + 20 * i, 20), entry) << "entry " << i + 1;
  }
  EXPECT_NE(pdf.find("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n417\n%%EOF\n"), std::string::npos);

  // The declared stream length is the content's.
  const std::string content = "BT /F1 12 Tf 30 150 Td (Arvendo - TESTE SINTETICO) Tj ET";
  // The content string is exactly 56 bytes, matching /Length.
  EXPECT_NE(pdf.find("<< /Length 56 >>\nstream\n" + content + "\nendstream\nendobj\n"), std::string::npos);
  // Computed independently from the byte layout; any change shows here.
  EXPECT_EQ(sha256_hex(pdf), "42c751a9a22de0adf86a9d5345fe10664d4bb97f25d04e9ca1a99704c3161e8d");
}

// ---- environment without the matrix ----

TEST(EnvironmentCheck, LocalResultHasEveryMemberInOrder) {
  // Restored when the test ends, so Scratch's own ARVENDO_CHROME value, if any, comes back.
  ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(fake_chrome()));
  // With no argument the matrix is not contacted, hence not_tested and no matrix_http_status.
  const Json result = environment_check();
  EXPECT_EQ(keys_of(result), ENVIRONMENT_KEYS);
  EXPECT_EQ(result["version"], build::VERSION);
  EXPECT_EQ(result["platform"], system_name());
  // Without this, two empty names would still compare equal.
  EXPECT_FALSE(result["platform"].get<std::string>().empty());
  EXPECT_EQ(result["architecture"], machine_type());
  EXPECT_EQ(result["chrome_found"], true);
  // The secret store of this platform (DPAPI, or the Linux stand-in) works.
  EXPECT_EQ(result["dpapi"], "ok");
  EXPECT_EQ(result["matrix_tls"], "not_tested");
  EXPECT_EQ(result["production_collection"], false);
  // Checks the JSON type directly, not only that the value compares equal to false.
  EXPECT_TRUE(result["production_collection"].is_boolean());
  EXPECT_TRUE(is_utc_instant(result["checked_at"].get<std::string>())) << result["checked_at"];
  // Zero entries with that prefix means the secret-store round trip removed its temporary files.
  EXPECT_EQ(scratch->leftovers("arvendo-dpapi-check-"), 0);
}

TEST(EnvironmentCheck, MissingChromeIsReported) {
  // A path under the scratch root that is never created.
  ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(scratch->root() / "no-such-chrome"));
  EXPECT_EQ(environment_check()["chrome_found"], false);
}

TEST(EnvironmentCheck, SecretStoreFailureIsRecordedNotRaised) {
  // windows_skip yields a reason when this case cannot run on the current platform.
  if (auto why = test::windows_skip(test::WindowsSkip::secret_store_key_folder)) GTEST_SKIP() << *why;
  // The key folder cannot be created under a regular file.
  const fs::path blocker = scratch->root() / "blocker";
  std::ofstream(blocker) << "x";
  ScopedEnv keys("ARVENDO_SECRET_KEY_DIR", utf8_from_path(blocker / "keys"));
  Json result;
  // The failure must surface as "failed" in the result, and the temporary files must still be
  // removed on that path.
  ASSERT_NO_THROW(result = environment_check());
  EXPECT_EQ(result["dpapi"], "failed");
  EXPECT_EQ(scratch->leftovers("arvendo-dpapi-check-"), 0);
}

// ---- the matrix probe ----

TEST(EnvironmentCheck, MatrixProbeRecordsAnyHttpAnswer) {
  MatrixSim sim;
  // Points the checks at this simulator.
  sim.use_as_matrix();
  struct Case {
    const char* name;
    Json fault;  // null: no fault
    long status;
  } cases[] = {
      {"healthy", nullptr, 200},
      {"server error", {{"kind", "status"}, {"status", 503}}, 503},
      {"not found", {{"kind", "status"}, {"status", 404}}, 404},
      {"redirect", {{"kind", "redirect"}, {"status", 302}, {"location", sim.origin() + "/elsewhere"}}, 302},
      {"large body", {{"kind", "oversized"}, {"size", 3000000}}, 200},
  };
  // Faults and recorded requests are reset for each case, so the single-request check below counts
  // only this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_faults();
    sim.clear_requests();
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      // Confines the fault to the health page.
      fault["path"] = HEALTH_PATH;
      sim.add_fault(fault);
    }
    const Json result = environment_check(true);
    auto keys = ENVIRONMENT_KEYS;
    keys.push_back("matrix_http_status");
    EXPECT_EQ(keys_of(result), keys);
    EXPECT_EQ(result["matrix_tls"], "ok");
    // Any HTTP answer, even 503, 404, 302 or a 3,000,000-byte body, counts as a working TLS
    // connection, and its status is recorded as given.
    EXPECT_EQ(result["matrix_http_status"], c.status);
    EXPECT_TRUE(result["matrix_http_status"].is_number_integer());

    // One GET of the health page with our user agent and nothing else of
    // ours: no redirect followed, no credentials.
    const Json requests = sim.requests();
    // Exactly one request: the 302 case proves the Location was not followed.
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], HEALTH_PATH);
    EXPECT_EQ(requests[0]["user_agent"], std::string("Arvendo-Health/") + build::VERSION);
    EXPECT_EQ(requests[0]["authorization"], false);
    EXPECT_EQ(requests[0]["accept"], "");
  }
}

TEST(EnvironmentCheck, MatrixProbeFailsBelowHttp) {
  {
    SCOPED_TRACE("dropped connection");
    MatrixSim sim;
    sim.use_as_matrix();
    // The connection is cut on the health page, so no status exists.
    sim.add_fault({{"kind", "drop"}, {"path", HEALTH_PATH}});
    const Json result = environment_check(true);
    EXPECT_EQ(result["matrix_tls"], "failed");
    EXPECT_FALSE(result.contains("matrix_http_status"));
  }
  {
    SCOPED_TRACE("time-out");
    MatrixSim sim;
    sim.use_as_matrix();
    sim.add_fault({{"kind", "delay"}, {"path", HEALTH_PATH}, {"delay_ms", 3000}});
    // The 3000 ms delay outlasts the 500 ms limit passed here.
    const Json result = environment_check(true, std::chrono::milliseconds(500));
    EXPECT_EQ(result["matrix_tls"], "failed");
    EXPECT_FALSE(result.contains("matrix_http_status"));
  }
  {
    SCOPED_TRACE("stopped matrix");
    MatrixSim sim;
    sim.use_as_matrix();
    // Stopped before the check, so nothing is listening at the origin.
    sim.stop();
    const Json result = environment_check(true);
    EXPECT_EQ(result["matrix_tls"], "failed");
    EXPECT_FALSE(result.contains("matrix_http_status"));
    EXPECT_EQ(result["dpapi"], "ok");  // the other members still stand
  }
  {
    SCOPED_TRACE("untrusted certificate");
    MatrixSimOptions options;
    options.untrusted = true;
    MatrixSim sim(options);
    // The test authority is trusted, but it did not sign this server's certificate.
    ScopedEnv origin("ARVENDO_MATRIX_ORIGIN", sim.origin());
    ScopedEnv roots("ARVENDO_CA_BUNDLE", utf8_from_path(sim.ca_bundle_path()));
    const Json result = environment_check(true);
    EXPECT_EQ(result["matrix_tls"], "failed");
    EXPECT_FALSE(result.contains("matrix_http_status"));
  }
}

TEST(EnvironmentCheck, AnswerThatIsNotHttpEndsTheCheck) {
  MatrixSim sim;  // for its test authority and server certificate
  // The peer reuses the simulator's TLS material, so the handshake succeeds and only the bytes
  // after it are not HTTP.
  test::LoopbackPeer peer(test::PeerKind::garbage_tls, sim.dir() / "tls");
  ScopedEnv origin("ARVENDO_MATRIX_ORIGIN", peer.origin());
  ScopedEnv roots("ARVENDO_CA_BUNDLE", utf8_from_path(sim.ca_bundle_path()));
  // Unlike the failures above, this one propagates out of environment_check.
  EXPECT_THROW(environment_check(true), ProtocolError);
}

TEST(DiagnosticReport, AnswerThatIsNotHttpIsRecordedByItsClass) {
  MatrixSim sim;
  test::LoopbackPeer peer(test::PeerKind::garbage_tls, sim.dir() / "tls");
  ScopedEnv origin("ARVENDO_MATRIX_ORIGIN", peer.origin());
  ScopedEnv roots("ARVENDO_CA_BUNDLE", utf8_from_path(sim.ca_bundle_path()));
  // diagnostic_report catches the error and records its class name with a fixed message; no
  // environment member is written.
  const Json report = diagnostic_report(false, scratch->root() / "report-garbage");
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"version", "checked_at", "ok", "error_type", "error"}));
  EXPECT_EQ(report["error_type"], "ProtocolError");
  EXPECT_EQ(report["error"], DIAGNOSTIC_FAILURE_MESSAGE);
}

// ---- the diagnostic report ----

TEST(DiagnosticReport, EnvironmentOnly) {
  MatrixSim sim;
  sim.use_as_matrix();
  const fs::path folder = scratch->root() / "report-env";
  {
    ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(fake_chrome()));
    const Json report = diagnostic_report(false, folder);
    // Passing false to diagnostic_report omits the browser check.
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"version", "checked_at", "environment", "ok"}));
    EXPECT_EQ(report["version"], build::VERSION);
    EXPECT_TRUE(is_utc_instant(report["checked_at"].get<std::string>()));
    EXPECT_EQ(report["environment"]["matrix_tls"], "ok");  // the probe is always on
    EXPECT_EQ(report["environment"]["matrix_http_status"], 200);
    EXPECT_EQ(report["ok"], true);
  }
  {
    // Without Chrome the report is complete but not ok; nothing failed.
    ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(scratch->root() / "no-such-chrome"));
    const Json report = diagnostic_report(false, folder);
    // A missing Chrome only makes ok false; no error members are added.
    EXPECT_EQ(report["ok"], false);
    EXPECT_FALSE(report.contains("error"));
  }
  {
    // An unreachable matrix alone does not fail the report.
    ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(fake_chrome()));
    // The simulator stays stopped for the rest of this test.
    sim.stop();
    const Json report = diagnostic_report(false, folder);
    EXPECT_EQ(report["environment"]["matrix_tls"], "failed");
    EXPECT_EQ(report["ok"], true);
  }
  EXPECT_FALSE(fs::exists(folder));  // the environment check writes nothing there
}

TEST(DiagnosticReport, FailedBrowserCheckIsRecordedWithTheFixedText) {
  MatrixSim sim;
  sim.use_as_matrix();
  ScopedEnv chrome("ARVENDO_CHROME", utf8_from_path(scratch->root() / "no-such-chrome"));
  const fs::path folder = scratch->root() / "report-browser";

  try {
    // Without a Chrome at the configured path, it throws std::runtime_error with a fixed text and
    // creates nothing in the folder.
    browser_check(folder);
    ADD_FAILURE() << "browser_check ran without Chrome";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Chrome local nao encontrado.");
  }
  EXPECT_FALSE(fs::exists(folder));

  // Passing true runs the browser check; the report gives the class as RuntimeError and a generic
  // text in place of the exception's message.
  const Json report = diagnostic_report(true, folder);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"version", "checked_at", "environment", "ok", "error_type", "error"}));
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["error_type"], "RuntimeError");
  EXPECT_EQ(report["error"], "A verificacao local nao concluiu. Consulte a evidencia de homologacao.");
  EXPECT_EQ(report["environment"]["chrome_found"], false);
}
