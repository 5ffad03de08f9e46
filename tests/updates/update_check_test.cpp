#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "common/files.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/process.h"
#include "lock_child.h"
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

// One manifest with a huge sequence would raise the floor past every later
// release for good: a sequence may move at most MAX_SEQUENCE_JUMP past the
// floor, and the floor stays where it was.
TEST_F(UpdateCheck, ASequenceMayNotLeapPastTheBound) {
  struct Case {
    long long floor;  // 0: no marker
    long long sequence;
    const char* result;
  };
  for (const Case& c : std::vector<Case>{{0, MAX_SEQUENCE_JUMP, "(accepted)"},
                                         {0, MAX_SEQUENCE_JUMP + 1, SEQUENCE_TOO_FAR},
                                         {0, 1781712000, SEQUENCE_TOO_FAR},  // Unix seconds
                                         {35000, 35000 + MAX_SEQUENCE_JUMP, "(accepted)"},
                                         {35000, 35001 + MAX_SEQUENCE_JUMP, SEQUENCE_TOO_FAR},
                                         {35000, LLONG_MAX, SEQUENCE_TOO_FAR}}) {
    SCOPED_TRACE(std::to_string(c.floor) + " -> " + std::to_string(c.sequence));
    fs::remove(marker);
    if (c.floor) write_marker("{\"sequence\": " + std::to_string(c.floor) + "}");
    const std::string before = marker_text();
    EXPECT_EQ(check(serve(c.sequence)), c.result);
    if (std::string(c.result) == "(accepted)")
      EXPECT_EQ(marker_text(), "{\"sequence\": " + std::to_string(c.sequence) + "}");
    else
      EXPECT_EQ(marker_text(), before);
  }
}

// The built-in key announces its successor in a signed manifest; from then
// on a manifest signed by the successor is accepted too. A key nobody
// announced is refused, and so is an announcement in a manifest that fails.
TEST_F(UpdateCheck, AnAnnouncedKeyIsTrustedAndAnUnannouncedOneIsNot) {
  ReleaseKey next, stranger;
  auto signed_by = [](const ReleaseKey& signer, long long sequence, std::optional<std::string> announce = {}) {
    Json m = valid_manifest();
    m["sequence"] = sequence;
    if (announce) m["next_public_key"] = *announce;
    Json envelope = envelope_of(signer, m);
    return ManifestFetch([envelope] { return envelope; });
  };
  const std::string next_b64 = base64_encode(next.public_key);

  EXPECT_EQ(check(signed_by(next, 1)), SIGNATURE_INVALID) << "not announced yet";
  EXPECT_EQ(check(signed_by(key, 2, "not base64!")), MANIFEST_INVALID);
  EXPECT_EQ(check(signed_by(key, 2, base64_encode(std::string(31, 'k')))), MANIFEST_INVALID);
  EXPECT_FALSE(fs::exists(marker));

  // An announcement in a manifest refused for another reason counts for nothing.
  write_marker("{\"sequence\": 5}");
  EXPECT_EQ(check(signed_by(key, 4, next_b64)), SEQUENCE_ROLLBACK);
  EXPECT_EQ(check(signed_by(next, 5)), SIGNATURE_INVALID);

  VerifiedRelease announced = check_update(root, signed_by(key, 6, next_b64));
  EXPECT_EQ(announced.next_public_key, next_b64);
  EXPECT_EQ(announced.to_json()["next_public_key"], next_b64);
  EXPECT_EQ(marker_text(), "{\"sequence\": 6, \"release_keys\": [\"" + next_b64 + "\"]}");

  EXPECT_EQ(check(signed_by(next, 7)), "(accepted)");
  EXPECT_EQ(check(signed_by(key, 8)), "(accepted)") << "the built-in key stays trusted";
  EXPECT_EQ(check(signed_by(stranger, 9)), SIGNATURE_INVALID);
  EXPECT_EQ(marker_text(), "{\"sequence\": 8, \"release_keys\": [\"" + next_b64 + "\"]}");

  // The successor may announce the one after it; the marker keeps the newest few.
  std::vector<ReleaseKey> later(MAX_ANNOUNCED_KEYS);
  long long sequence = 10;
  const ReleaseKey* signer = &next;
  for (const ReleaseKey& k : later) {
    EXPECT_EQ(check(signed_by(*signer, sequence++, base64_encode(k.public_key))), "(accepted)");
    signer = &k;
  }
  EXPECT_EQ(check(signed_by(later.back(), sequence++)), "(accepted)");
  EXPECT_EQ(check(signed_by(next, sequence++)), SIGNATURE_INVALID) << "forgotten after MAX_ANNOUNCED_KEYS newer ones";
  EXPECT_EQ(read_announced_keys(root).size(), MAX_ANNOUNCED_KEYS);

  // A damaged key list is a damaged marker: nothing is verified or written.
  write_marker("{\"sequence\": 8, \"release_keys\": [\"short\"]}");
  EXPECT_EQ(check(signed_by(key, 9)), SEQUENCE_MARKER_INVALID);
  EXPECT_EQ(marker_text(), "{\"sequence\": 8, \"release_keys\": [\"short\"]}");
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
  LockHolder holder = start_lock_holder(root);
  EXPECT_EQ(holder.first_line, "locked");
  Process& child = holder.process;
  EXPECT_EQ(refusal_of([&] { update_lock(root); }), UPDATE_LOCK_MESSAGE);
  child.close_input();  // the child releases and ends
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(refusal_of([&] { update_lock(root); }), "(accepted)");
}

}  // namespace
