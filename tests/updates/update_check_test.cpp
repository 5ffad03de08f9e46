#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/files.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/process.h"
#include "release_fixture.h"
#include "updates/update_check.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

// A data root with the release key of this test installed as the build's key.
class UpdateCheck : public ::testing::Test {
 protected:
  ReleaseKey key;
  TempDir dir;
  fs::path root = dir.path() / "Arvendo";
  ScopedEnv env{"ARVENDO_RELEASE_PUBLIC_KEY", base64_encode(key.public_key)};
  fs::path marker = root / "update-sequence.json";

  ManifestFetch serve(long long sequence) {
    Json m = valid_manifest();
    m["sequence"] = sequence;
    Json envelope = envelope_of(key, m);
    return [envelope] { return envelope; };
  }
  void write_marker(std::string_view text) {
    fs::create_directories(root);
    std::ofstream(marker, std::ios::binary) << text;
  }
  std::string marker_text() { return read_file(marker).value_or("(missing)"); }
  std::string check(const ManifestFetch& fetch) {
    return refusal_of([&] { check_update(root, fetch); });
  }
};

TEST_F(UpdateCheck, WithoutMarkerTheFloorIsZeroAndTheSequenceIsRecorded) {
  VerifiedRelease r = check_update(root, serve(3));
  EXPECT_EQ(r.sequence, 3);
  EXPECT_TRUE(r.update_available);
  EXPECT_EQ(marker_text(), "{\"sequence\": 3}");
  EXPECT_FALSE(fs::exists(root / "update-sequence.tmp"));
}

TEST_F(UpdateCheck, MarkerFloorsAndIsRewrittenOnlyAfterSuccess) {
  struct Case {
    const char* name;
    std::string before;  // empty: no marker file
    ManifestFetch fetch;
    std::string result;
    std::string after;
  };
  ManifestFetch forged = [] {
    Json e = envelope_of(ReleaseKey{}, valid_manifest());  // signed by a stranger
    return e;
  };
  const std::vector<Case> cases = {
      {"equal sequence is accepted and written again", "{\"sequence\":7.0}", serve(7), "(accepted)",
       "{\"sequence\": 7}"},
      {"higher sequence raises the floor", "{\"sequence\": 7}", serve(9), "(accepted)", "{\"sequence\": 9}"},
      {"one below the floor", "{\"sequence\": 8}", serve(7), SEQUENCE_ROLLBACK, "{\"sequence\": 8}"},
      {"marker without the member counts as 0", "{}", serve(1), "(accepted)", "{\"sequence\": 1}"},
      {"bad signature leaves the marker", "{\"sequence\": 2}", forged, SIGNATURE_INVALID, "{\"sequence\": 2}"},
      {"marker not JSON", "seven", serve(7), SEQUENCE_MARKER_INVALID, "seven"},
      {"marker not an object", "[7]", serve(7), SEQUENCE_MARKER_INVALID, "[7]"},
      {"marker sequence not whole", "{\"sequence\": 7.5}", serve(8), SEQUENCE_MARKER_INVALID,
       "{\"sequence\": 7.5}"},
      {"marker sequence a text", "{\"sequence\": \"7\"}", serve(8), SEQUENCE_MARKER_INVALID,
       "{\"sequence\": \"7\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    if (!c.before.empty()) write_marker(c.before);
    EXPECT_EQ(check(c.fetch), c.result);
    EXPECT_EQ(marker_text(), c.after);
    EXPECT_FALSE(fs::exists(root / "update-sequence.tmp"));
  }
}

TEST_F(UpdateCheck, RemovingTheMarkerResetsTheFloor) {
  check_update(root, serve(9));
  EXPECT_EQ(check(serve(4)), SEQUENCE_ROLLBACK);
  fs::remove(marker);
  EXPECT_EQ(check(serve(4)), "(accepted)");
  EXPECT_EQ(marker_text(), "{\"sequence\": 4}");
}

TEST_F(UpdateCheck, FetchFailureEndsTheCheckBeforeLockAndMarker) {
  write_marker("not json");  // would fail if it were read
  FileLock held = update_lock(root);  // would fail if the lock were taken
  try {
    check_update(root, [] () -> Json { throw MatrixUnavailable("Conexao com a matriz interrompida.", 0.0, "network"); });
    ADD_FAILURE() << "accepted";
  } catch (const MatrixUnavailable& e) {
    EXPECT_STREQ(e.what(), "Conexao com a matriz interrompida.");
  }
  EXPECT_EQ(marker_text(), "not json");
}

TEST_F(UpdateCheck, LockHeldElsewhereRefusesAfterTheFetch) {
  write_marker("{\"sequence\": 1}");
  bool fetched = false;
  {
    FileLock held = update_lock(root);
    Json envelope = serve(5)();
    EXPECT_EQ(check([&] {
                fetched = true;
                return envelope;
              }),
              UPDATE_LOCK_MESSAGE);
  }
  EXPECT_TRUE(fetched);  // the request runs outside the lock
  EXPECT_EQ(marker_text(), "{\"sequence\": 1}");
  EXPECT_EQ(check(serve(5)), "(accepted)");  // released at the end of its scope
}

TEST_F(UpdateCheck, MissingOrMalformedReleaseKeyNeverPasses) {
  for (std::string bad : std::vector<std::string>{"", "not base64!", base64_encode(std::string(31, 'k')), base64_encode(key.public_key) + "\n"}) {
    SCOPED_TRACE(bad);
    // An empty override falls back to the build constant, which test builds leave empty.
    ScopedEnv override_key("ARVENDO_RELEASE_PUBLIC_KEY", bad);
    if (bad.empty() && !release_public_key().empty()) continue;
    write_marker("{\"sequence\": 1}");
    EXPECT_EQ(check(serve(5)), RELEASE_KEY_MISSING);
    EXPECT_EQ(marker_text(), "{\"sequence\": 1}");
  }
}

TEST_F(UpdateCheck, MarkerWriteFailureReturnsNoRelease) {
  fs::create_directories(marker);  // not a file: floor 0, and the replace must fail
  EXPECT_THROW(check_update(root, serve(5)), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(marker));
  EXPECT_FALSE(fs::exists(root / "update-sequence.tmp"));
}

// --- update_lock ------------------------------------------------------------

TEST(UpdateLock, SecondHolderFailsAtOnceInThisOrAnotherProcess) {
  TempDir dir;
  const fs::path root = dir.path() / "a" / "b";  // created with its parents
  {
    FileLock first = update_lock(root);
    EXPECT_TRUE(fs::is_regular_file(root / "update.lock"));
    EXPECT_EQ(refusal_of([&] { update_lock(root); }), UPDATE_LOCK_MESSAGE);
  }
  // Another process holds it: the child takes the lock, reports, and waits
  // for its input to end.
  auto said = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  ProcessOptions options;
  options.args = {UPDATE_LOCK_CHILD, utf8_from_path(root)};
  options.keep_input_open = true;
  options.on_output = [=](std::string_view chunk) {
    std::lock_guard lock(*mutex);
    said->append(chunk);
    changed->notify_all();
  };
  Process child = Process::start(options);
  {
    std::unique_lock lock(*mutex);
    ASSERT_TRUE(changed->wait_for(lock, std::chrono::seconds(30), [&] { return said->find('\n') != std::string::npos; }));
    EXPECT_EQ(said->substr(0, said->find_first_of("\r\n")), "locked");
  }
  EXPECT_EQ(refusal_of([&] { update_lock(root); }), UPDATE_LOCK_MESSAGE);
  child.close_input();  // the child releases and ends
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(refusal_of([&] { update_lock(root); }), "(accepted)");
}

}  // namespace
