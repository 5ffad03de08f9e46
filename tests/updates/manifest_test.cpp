/*
 * Tests the verification of a signed release manifest, of version texts and of a downloaded
 * package. Envelopes are built from the fixture's valid manifest. They are either edited member by
 * member and then signed with a key built once per process, or signed first and then have their
 * Base64 texts edited. The refusal table runs each row through refusal_of and expects the message
 * of the first step the envelope fails; rows with two faults pin the order of those steps. The
 * acceptance table checks the update_required and update_available flags, and verify_download is
 * checked on files written into one temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "protocol/wire.h"
#include "release_fixture.h"
#include "support/links.h"
#include "updates/manifest.h"

using namespace arvendo;
using namespace arvendo::testing;
using namespace std::chrono_literals;

namespace {

// Built on first use and kept for the whole run; the tests rely on the other key differing from
// this one, since a signature made with it has to be refused.
const ReleaseKey& key() {
  static const ReleaseKey k;
  return k;
}
const ReleaseKey& other_key() {
  static const ReleaseKey k;
  return k;
}

using Edit = std::function<void(Json&)>;

// The valid manifest with one edit, signed by the release key.
Json signed_manifest(const Edit& edit) {
  Json m = valid_manifest();
  edit(m);
  return envelope_of(key(), m);
}

// A valid JSON payload of exactly `size` bytes (the manifest, then blanks).
std::string padded_payload(size_t size) {
  // Precondition: size is at least the length of the dumped manifest, or the count given to append
  // wraps around; trailing blanks keep the payload valid JSON.
  std::string text = dump_json(valid_manifest());
  text.append(size - text.size(), ' ');
  return text;
}

// The signed valid manifest with the envelope's Base64 texts edited.
Json edited_envelope(const std::function<void(Json&)>& edit) {
  // Two padding characters, so every padding fault can be written.
  std::string payload = dump_json(valid_manifest());
  while (payload.size() % 3 != 1) payload += ' ';
  // A payload of 3k+1 bytes encodes to Base64 ending in two padding characters: 100 bytes give 33
  // full groups plus one leftover byte, so dropping the last two characters yields the
  // missing-padding row.
  Json envelope = envelope_of_bytes(key(), payload);
  edit(envelope);
  return envelope;
}

// A fixed instant for the expiry rows, so that their outcome does not depend on the clock.
const Instant FIXED_NOW = *parse_iso8601("2030-01-01T00:00:00+00:00");

// One row of the refusal table. By default the installed version is 0.2.20, the sequence floor is
// 5, the current clock is used and the matching public key checks the signature; rows override
// these positionally.
struct Refusal {
  const char* name;
  std::function<Json()> envelope;
  std::string message;
  std::string installed = "0.2.20";
  long long highest = 5;
  std::optional<Instant> now = std::nullopt;
  std::string public_key = key().public_key;
};

// Rows are grouped in the order the steps run. Rows with two faults expect the message of the
// earlier step: another product together with a bad version, a rolled-back version with sequence
// 0, or a bad path with size 0. This pins that order.
TEST(VerifyManifest, RefusesEachFaultWithTheMessageOfItsStep) {
  const std::string SIG = SIGNATURE_INVALID;
  // set makes an edit that replaces one member; sig wraps an edit into a lambda that signs the
  // edited manifest only when its row runs.
  auto set = [](const char* member, Json value) { return [=](Json& m) { m[member] = value; }; };
  auto sig = [](const Edit& e) { return [=] { return signed_manifest(e); }; };
  const std::vector<Refusal> cases = {
      // Authentication: nothing further is examined.
      {"third envelope member", [] { return edited_envelope([](Json& e) { e["extra"] = 1; }); }, SIG},
      {"envelope not an object", [] { return Json::array({"a", "b"}); }, SIG},
      {"payload not a text", [] { return edited_envelope([](Json& e) { e["payload"] = 12; }); }, SIG},
      {"line end in payload Base64",
       [] { return edited_envelope([](Json& e) { e["payload"] = e["payload"].get<std::string>().insert(8, "\n"); }); }, SIG},
      {"line end after signature Base64",
       [] { return edited_envelope([](Json& e) { e["signature"] = e["signature"].get<std::string>() + "\r\n"; }); }, SIG},
      {"missing padding",
       [] { return edited_envelope([](Json& e) { auto p = e["payload"].get<std::string>(); e["payload"] = p.substr(0, p.size() - 2); }); }, SIG},
      {"excess padding", [] { return edited_envelope([](Json& e) { e["payload"] = e["payload"].get<std::string>() + "===="; }); }, SIG},
      {"leading =", [] { return edited_envelope([](Json& e) { e["payload"] = "====" + e["payload"].get<std::string>(); }); }, SIG},
      {"data after =", [] { return edited_envelope([](Json& e) { e["payload"] = e["payload"].get<std::string>() + "QUJD"; }); }, SIG},
      {"URL-safe alphabet",
       [] { return Json{{"payload", "-_-_"}, {"signature", edited_envelope([](Json&) {})["signature"]}}; }, SIG},
      {"8193-byte payload with a valid signature", [] { return envelope_of_bytes(key(), padded_payload(8193)); }, SIG},
      {"signature of 63 bytes",
       [] { return edited_envelope([](Json& e) { e["signature"] = base64_encode(std::string(63, 'x')); }); }, SIG},
      {"signature by another key", [] { return envelope_of(other_key(), valid_manifest()); }, SIG},
      {"payload changed after signing",
       [] {
         // The signature stays that of the original payload while the payload is swapped for one
         // with sequence 6, so only the signature check can refuse it.
         Json e = envelope_of(key(), valid_manifest());
         Json m = valid_manifest();
         m["sequence"] = 6;
         e["payload"] = base64_encode(dump_json(m));
         return e;
       }, SIG},
      {"verified with another key", [] { return envelope_of(key(), valid_manifest()); }, SIG, "0.2.20", 5, std::nullopt,
       other_key().public_key},
      {"key of 31 bytes", [] { return envelope_of(key(), valid_manifest()); }, SIG, "0.2.20", 5, std::nullopt,
       key().public_key.substr(0, 31)},
      {"empty key", [] { return envelope_of(key(), valid_manifest()); }, SIG, "0.2.20", 5, std::nullopt, ""},
      {"signed payload that is not JSON", [] { return envelope_of_bytes(key(), std::string_view("{\"product\": ")); }, SIG},
      {"signed invalid UTF-8", [] { return envelope_of_bytes(key(), std::string_view("{\"a\": \"\xC3\"}")); }, SIG},
      // Shape.
      {"signed JSON array", [] { return envelope_of(key(), Json::array({1, 2})); }, MANIFEST_INVALID},
      {"tenth member", sig(set("channel", "stable")), MANIFEST_INVALID},
      {"without minimum_version", sig([](Json& m) { m.erase("minimum_version"); }), MANIFEST_INVALID},
      // Product: checked before the versions.
      {"other product", sig([](Json& m) { m["product"] = "arvendo-linux"; m["version"] = "x"; }), OTHER_PRODUCT},
      {"other platform", sig(set("platform", "windows-x86")), OTHER_PRODUCT},
      {"product not a text", sig(set("product", 1)), OTHER_PRODUCT},
      // Versions.
      {"version 10000.0.0", sig(set("version", "10000.0.0")), VERSION_INVALID},
      {"version 1.2", sig(set("version", "1.2")), VERSION_INVALID},
      {"version 1.2.3.4", sig(set("version", "1.2.3.4")), VERSION_INVALID},
      {"version a number", sig(set("version", 21)), VERSION_INVALID},
      {"minimum_version malformed", sig(set("minimum_version", "0.2.20 ")), VERSION_INVALID},
      {"installed malformed", sig([](Json&) {}), VERSION_INVALID, "0.2"},
      {"version below installed", sig(set("version", "0.2.19")), VERSION_ROLLBACK},
      {"0.2.9 offered to 0.2.10", sig([](Json& m) { m["version"] = "0.2.9"; m["minimum_version"] = "0.2.9"; }),
       VERSION_ROLLBACK, "0.2.10"},
      {"minimum above version", sig(set("minimum_version", "0.2.22")), VERSION_ROLLBACK},
      {"rollback before sequence", sig([](Json& m) { m["version"] = "0.1.0"; m["sequence"] = 0; }), VERSION_ROLLBACK},
      // Sequence.
      {"sequence 0", sig(set("sequence", 0)), SEQUENCE_ROLLBACK, "0.2.20", 0},
      {"sequence true", sig(set("sequence", true)), SEQUENCE_ROLLBACK, "0.2.20", 0},
      {"sequence one below the floor", sig(set("sequence", 4)), SEQUENCE_ROLLBACK},
      {"sequence as text", sig(set("sequence", "5")), SEQUENCE_ROLLBACK},
      {"sequence as float", sig(set("sequence", 5.0)), SEQUENCE_ROLLBACK},
      {"sequence before expiry", sig([](Json& m) { m["sequence"] = 1; m["expires_at"] = "2000-01-01T00:00:00Z"; }),
       SEQUENCE_ROLLBACK},
      // Expiry, at the given instant.
      {"expires exactly now", sig(set("expires_at", format_iso8601(FIXED_NOW))), MANIFEST_EXPIRED, "0.2.20", 5,
       FIXED_NOW},
      {"expired an hour ago, written at -03:00", sig(set("expires_at", "2029-12-31T20:00:00-03:00")), MANIFEST_EXPIRED,
       "0.2.20", 5, FIXED_NOW},
      {"expiry without offset", sig(set("expires_at", "2030-06-01T00:00:00")), "Prazo de autorizacao invalido."},
      {"expiry not a text", sig(set("expires_at", 1900000000)), "Prazo de autorizacao invalido."},
      // Download path.
      {"path outside releases", sig(set("download_path", "/oauth/local-agent/pending")),
       "Endereco fora do caminho permitido."},
      {"absolute URL", sig(set("download_path", "https://evil.example/oauth/local-agent/releases/a.zip")),
       "Endereco fora do caminho permitido."},
      {"path not a text", sig(set("download_path", 7)), "Endereco fora do caminho permitido."},
      {"dot-dot segment", sig(set("download_path", "/oauth/local-agent/releases/../pending")),
       "Endereco da matriz invalido."},
      {"percent in path", sig(set("download_path", "/oauth/local-agent/releases/a%2e.zip")),
       "Endereco da matriz invalido."},
      {"path before package fields", sig([](Json& m) { m["download_path"] = "/x"; m["size"] = 0; }),
       "Endereco fora do caminho permitido."},
      // Package fields.
      {"size 314572801", sig(set("size", 314572801)), PACKAGE_FIELDS_INVALID},
      {"size 0", sig(set("size", 0)), PACKAGE_FIELDS_INVALID},
      {"size true", sig(set("size", true)), PACKAGE_FIELDS_INVALID},
      {"size as float", sig(set("size", 1000.0)), PACKAGE_FIELDS_INVALID},
      {"upper-case sha256", sig(set("sha256", std::string(64, 'A'))), PACKAGE_FIELDS_INVALID},
      {"sha256 of 63 digits", sig(set("sha256", std::string(63, '0'))), PACKAGE_FIELDS_INVALID},
      {"sha256 with g", sig(set("sha256", std::string(63, '0') + "g")), PACKAGE_FIELDS_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each envelope is built inside its row's trace, so a failure while building it is reported
    // under the row's name.
    Json envelope = c.envelope();
    EXPECT_EQ(refusal_of([&] { verify_manifest(envelope, c.public_key, c.installed, c.highest, c.now); }), c.message);
  }
}

// required and available are the expected flags. The rows show update_required set when
// minimum_version is above the installed version, and update_available set when version is above
// it.
struct Acceptance {
  const char* name;
  std::function<Json()> envelope;
  std::string installed;
  bool required;
  bool available;
  long long highest = 5;
};

// Text in other encodings that JSON text may arrive in.
std::string utf16(std::string_view ascii, bool big_endian, bool bom) {
  std::string out = bom ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}
// The same widening to four bytes in little-endian order, with the four-byte little-endian byte
// order mark when asked.
std::string utf32le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE\0\0", 4) : "";
  for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

TEST(VerifyManifest, AcceptsAndSetsTheFlags) {
  // Signs the valid manifest with both version and minimum_version replaced.
  auto with = [](const char* version, const char* minimum) {
    return [=] {
      return signed_manifest([=](Json& m) {
        m["version"] = version;
        m["minimum_version"] = minimum;
      });
    };
  };
  const std::string text = dump_json(valid_manifest());
  // The 8192-byte payload and size 314572800 are each one below their refused counterparts in the
  // refusal table. Payloads in UTF-16 and UTF-32, with or without a byte order mark, must still be
  // read as JSON.
  const std::vector<Acceptance> cases = {
      {"required and available", with("0.2.21", "0.2.21"), "0.2.20", true, true},
      {"available only", with("0.2.21", "0.2.20"), "0.2.20", false, true},
      {"installed version itself", with("0.2.20", "0.2.20"), "0.2.20", false, false},
      {"compared as numbers", with("0.2.10", "0.2.10"), "0.2.9", true, true},
      {"sequence equal to the floor", with("0.2.21", "0.2.20"), "0.2.20", false, true, 5},
      {"8192-byte payload", [] { return envelope_of_bytes(key(), padded_payload(8192)); }, "0.2.20", false, true},
      {"size 314572800", [] { return signed_manifest([](Json& m) { m["size"] = 314572800; }); }, "0.2.20", false, true},
      {"UTF-8 with BOM", [=] { return envelope_of_bytes(key(), "\xEF\xBB\xBF" + text); }, "0.2.20", false, true},
      {"UTF-16LE with BOM", [=] { return envelope_of_bytes(key(), utf16(text, false, true)); }, "0.2.20", false, true},
      {"UTF-16BE without BOM", [=] { return envelope_of_bytes(key(), utf16(text, true, false)); }, "0.2.20", false, true},
      {"UTF-32LE with BOM", [=] { return envelope_of_bytes(key(), utf32le(text, true)); }, "0.2.20", false, true},
      {"UTF-32LE without BOM", [=] { return envelope_of_bytes(key(), utf32le(text, false)); }, "0.2.20", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A refusal throws ProtocolError, which is reported as a failure with its text so that the
      // remaining rows still run.
      VerifiedRelease r = verify_manifest(c.envelope(), key().public_key, c.installed, c.highest);
      EXPECT_EQ(r.update_required, c.required);
      EXPECT_EQ(r.update_available, c.available);
    } catch (const ProtocolError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST(VerifyManifest, KeepsTheSignedMembersUnchanged) {
  // Sequence 42 over a floor of 0 and a far expiry make this manifest acceptable. to_json must
  // return every signed member unchanged, plus the two computed flags.
  Json m = valid_manifest();
  m["expires_at"] = "2099-01-02T03:04:05Z";
  m["sequence"] = 42;
  m["sha256"] = sha256_hex("package");
  VerifiedRelease r = verify_manifest(envelope_of(key(), m), key().public_key, "0.2.20", 0);
  Json expected = m;
  expected["update_required"] = false;
  expected["update_available"] = true;
  EXPECT_EQ(r.to_json(), expected);
}

TEST(VerifyManifest, ExpiryIsJudgedAtTheGivenInstant) {
  Json m = valid_manifest();
  m["expires_at"] = format_iso8601(FIXED_NOW);
  Json envelope = envelope_of(key(), m);
  // Expiry is inclusive: one microsecond before the stated instant is still accepted, while the
  // instant itself is expired.
  EXPECT_EQ(refusal_of([&] { verify_manifest(envelope, key().public_key, "0.2.20", 0, FIXED_NOW - 1us); }),
            "(accepted)");
  EXPECT_EQ(refusal_of([&] { verify_manifest(envelope, key().public_key, "0.2.20", 0, FIXED_NOW); }),
            MANIFEST_EXPIRED);
  // Without an instant the current one is used: 2030 is not past yet, 2000 is.
  EXPECT_EQ(refusal_of([&] { verify_manifest(envelope, key().public_key, "0.2.20", 0); }), "(accepted)");
  m["expires_at"] = "2000-01-01T00:00:00+00:00";
  EXPECT_EQ(refusal_of([&] { verify_manifest(envelope_of(key(), m), key().public_key, "0.2.20", 0); }),
            MANIFEST_EXPIRED);
}

TEST(VersionTuple, ReadsThreeGroupsOfOneToFourDigits) {
  // Groups are compared as numbers, so 0.2.9 sorts below 0.2.10, and leading zeros within a group
  // are allowed.
  EXPECT_EQ(version_tuple("0.2.20"), (VersionTuple{0, 2, 20}));
  EXPECT_EQ(version_tuple("9999.0000.7"), (VersionTuple{9999, 0, 7}));
  EXPECT_LT(version_tuple("0.2.9"), version_tuple("0.2.10"));
  // Wrong group counts, a fifth digit, empty groups, signs, surrounding white space and non-ASCII
  // digits are each refused.
  for (std::string bad : {"10000.0.0", "1.2", "1.2.3.4", "", "1..2", "a.b.c", "1.2.3\n", " 1.2.3", "+1.2.3",
                          "1.2.-3", "\xD9\xA1.2.3" /* Arabic-Indic one */}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(refusal_of([&] { version_tuple(bad); }), VERSION_INVALID);
  }
  // A JSON value that is not a text is refused with the same message.
  EXPECT_EQ(refusal_of([] { version_tuple(Json(1)); }), VERSION_INVALID);
  EXPECT_EQ(refusal_of([] { version_tuple(Json(nullptr)); }), VERSION_INVALID);
}

// --- verify_download ------------------------------------------------------

TEST(VerifyDownload, ProvesSizeThenHash) {
  TempDir dir;
  // Larger than one read piece, so the digest crosses a piece boundary.
  std::string content(PACKAGE_READ_PIECE + 17, '\0');
  // Byte i is i * 31 mod 251, so the pieces differ from one another and no piece is all zeros.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir.path() / name;
  };
  VerifiedRelease release;
  release.size = static_cast<long long>(content.size());
  release.sha256 = sha256_hex(content);

  std::string changed = content;
  // The changed byte lies 3 bytes into the second piece, past the first boundary, so a digest that
  // covered only the first piece would miss it.
  changed[PACKAGE_READ_PIECE + 3] ^= 1;
  auto good = write("package.zip", content);
  // A folder carrying a package's name must be refused like a missing file.
  std::filesystem::create_directory(dir.path() / "folder.zip");
  // Size is proven first: one byte short or long gives DOWNLOAD_INCOMPLETE even though the hash
  // would differ too. Only a file of the signed size reaches the hash comparison.
  std::vector<std::tuple<const char*, std::filesystem::path, std::string>> cases = {
      {"the signed package", good, "(accepted)"},
      {"one byte short", write("short.zip", std::string_view(content).substr(1)), DOWNLOAD_INCOMPLETE},
      {"one byte long", write("long.zip", content + "x"), DOWNLOAD_INCOMPLETE},
      {"a folder", dir.path() / "folder.zip", DOWNLOAD_INCOMPLETE},
      {"missing", dir.path() / "missing.zip", DOWNLOAD_INCOMPLETE},
      {"one byte changed", write("changed.zip", changed), PACKAGE_MISMATCH},
  };
  // Where links can be made, a link to the correct package is refused as incomplete rather than
  // followed.
  if (test::planted(test::make_link(good, dir.path() / "link.zip"), "link to the signed package"))
    cases.emplace_back("link to the signed package", dir.path() / "link.zip", DOWNLOAD_INCOMPLETE);
  for (const auto& [name, path, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of([&] { verify_download(path, release); }), message);
  }
}

}  // namespace
