// The release tool run as a real child process, its output checked by the
// agent's own verification.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "release_fixture.h"
#include "updates/update_check.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

// status is -1 when the run timed out; otherwise it is the tool's exit code.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The tool runs as a separate process, with SIGN_RELEASE_PATH first and the given arguments after
// it, under a 60-second limit.
ToolRun sign_release(const std::vector<std::string>& args) {
  std::vector<std::string> command = {SIGN_RELEASE_PATH};
  command.insert(command.end(), args.begin(), args.end());
  ProcessResult run = run_and_capture(command, {}, std::chrono::seconds(60));
  return {run.timed_out ? -1 : run.exit_code, run.output, run.errors};
}

// Only trailing CR and LF are removed, so output ending in either Windows or Unix line ends
// compares equal.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(SignRelease, KeyAndEnvelopeRoundTripThroughTheAgentsCheck) {
  TempDir dir;
  const fs::path key = dir.path() / "release.pem";

  // --generate-key writes the private key to the file and prints the base64 public key on standard
  // output.
  ToolRun generated = sign_release({"--generate-key", utf8_from_path(key)});
  ASSERT_EQ(generated.status, 0);
  const std::string public_b64 = trimmed(generated.out);
  auto public_key = base64_decode(public_b64);
  ASSERT_TRUE(public_key.has_value());
  // 32 bytes is the size of an Ed25519 public key.
  EXPECT_EQ(public_key->size(), 32u);
  // Owner-only: 0600 on Linux; on Windows a DACL, which the platform tests check.
  if (system_name() != "Windows") {
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // --public-key must reprint the same key from the file, so the key can be recovered later
  // without generating a new one.
  ToolRun again = sign_release({"--public-key", utf8_from_path(key)});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(trimmed(again.out), public_b64);

  // The exact file bytes are signed: indentation and the final line end included.
  const std::string manifest_bytes = dump_json(valid_manifest(), JSON_PRETTY) + "\n";
  const fs::path manifest = dir.path() / "manifest.json";
  std::ofstream(manifest, std::ios::binary) << manifest_bytes;

  const fs::path out = dir.path() / "envelope.json";
  // The same manifest is signed twice: once written to a file with --out and once printed, and the
  // loop checks both forms.
  ASSERT_EQ(sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest), "--out",
                          utf8_from_path(out)})
                .status,
            0);
  ToolRun printed = sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest)});
  ASSERT_EQ(printed.status, 0);

  for (const auto& text : {read_file(out).value_or(""), printed.out}) {
    auto envelope = parse_json(text);
    ASSERT_TRUE(envelope.has_value()) << text;
    EXPECT_EQ(base64_decode((*envelope)["payload"].get<std::string>()), manifest_bytes);
    // The manifest's sequence is 5 and the highest seen is 5, so a sequence equal to the highest
    // is accepted.
    VerifiedRelease r = verify_manifest(*envelope, *public_key, "0.2.20", 5);
    EXPECT_EQ(r.version, "0.2.21");
  }

  // The printed key is what the build's key override takes.
  ScopedEnv build_key("ARVENDO_RELEASE_PUBLIC_KEY", public_b64);
  TempDir data;
  Json envelope = *parse_json(printed.out);
  EXPECT_EQ(check_update(data.path(), [&] { return envelope; }).sequence, 5);
  EXPECT_EQ(read_file(data.path() / "update-sequence.json"), "{\"sequence\": 5}");
}

TEST(SignRelease, RefusesToOverwriteAKeyOrSignAnOversizedManifest) {
  TempDir dir;
  const fs::path key = dir.path() / "release.pem";
  ASSERT_EQ(sign_release({"--generate-key", utf8_from_path(key)}).status, 0);
  const std::string before = read_file(key).value_or("");

  // A second --generate-key on an existing file fails, and the unchanged bytes show it never
  // overwrote the key.
  EXPECT_NE(sign_release({"--generate-key", utf8_from_path(key)}).status, 0);
  EXPECT_EQ(read_file(key), before);

  const fs::path manifest = dir.path() / "big.json";
  // A manifest of 8193 bytes is refused, and nothing reaches standard output.
  std::ofstream(manifest, std::ios::binary) << std::string(8193, ' ');
  ToolRun big = sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest)});
  EXPECT_NE(big.status, 0);
  EXPECT_EQ(big.out, "");

  // A missing manifest is a usage error with status 2, unlike status 1 for a refused manifest.
  EXPECT_EQ(sign_release({"--key", utf8_from_path(key)}).status, 2);  // usage error: no manifest
  EXPECT_NE(sign_release({"--public-key", utf8_from_path(manifest)}).status, 0);  // not a key
}

// The tool signs only what an agent would accept, and fills the package's
// hash and size itself.
TEST(SignRelease, FillsThePackageFieldsAndPrintsTheSequence) {
  // The manifest has no sha256 or size, so the tool must read the package and fill in both.
  TempDir dir;
  const fs::path key = dir.path() / "release.pem";
  ToolRun generated = sign_release({"--generate-key", utf8_from_path(key)});
  ASSERT_EQ(generated.status, 0);
  const std::string public_key = base64_decode(trimmed(generated.out)).value_or("");

  const std::string package_bytes(3000, 'z');
  const fs::path package = dir.path() / "Arvendo-0.2.21.zip";
  std::ofstream(package, std::ios::binary) << package_bytes;
  Json manifest = valid_manifest();
  manifest.erase("sha256");
  manifest.erase("size");
  manifest["sequence"] = 9;
  const fs::path manifest_file = dir.path() / "manifest.json";
  std::ofstream(manifest_file, std::ios::binary) << dump_json(manifest, JSON_PRETTY);

  const fs::path out = dir.path() / "envelope.json";
  ToolRun signed_run = sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest_file),
                                     "--package", utf8_from_path(package), "--out", utf8_from_path(out)});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  // With --out, the summary line containing the sequence goes to standard output.
  EXPECT_NE(signed_run.out.find("sequence 9"), std::string::npos) << signed_run.out;
  // Verifying with the highest sequence at 9 and then checking the download shows the filled hash
  // and size match the 3000-byte package.
  VerifiedRelease release = verify_manifest(read_json_file(out).value_or(Json()), public_key, "0.2.20", 9);
  EXPECT_EQ(release.sha256, sha256_hex(package_bytes));
  EXPECT_EQ(release.size, 3000);
  EXPECT_NO_THROW(verify_download(package, release));

  // Without --out the envelope alone is on standard output.
  ToolRun printed = sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest_file),
                                  "--package", utf8_from_path(package)});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(parse_json(printed.out).has_value()) << printed.out;
  // Without --out, the summary moves to standard error, so standard output parses as JSON on its
  // own.
  EXPECT_NE(printed.err.find("sequence 9"), std::string::npos) << printed.err;
}

// The current key announces the next one; the agent then takes a manifest
// signed by the next key.
TEST(SignRelease, AnnouncesTheNextKey) {
  TempDir dir, data;
  const fs::path key = dir.path() / "release.pem", next = dir.path() / "next.pem";
  ToolRun current_run = sign_release({"--generate-key", utf8_from_path(key)});
  ToolRun next_run = sign_release({"--generate-key", utf8_from_path(next)});
  ASSERT_EQ(current_run.status, 0);
  ASSERT_EQ(next_run.status, 0);
  // Only the current key is installed as the release key; the next key is known to the agent only
  // through an announcement.
  ScopedEnv env{"ARVENDO_RELEASE_PUBLIC_KEY", trimmed(current_run.out)};
  const fs::path manifest = dir.path() / "manifest.json";
  std::ofstream(manifest, std::ios::binary) << dump_json(valid_manifest());
  // Every signing here must exit with status 0; the lambda parses the printed envelope, or returns
  // an empty Json when it does not parse.
  auto sign = [&](const fs::path& with, std::vector<std::string> more) {
    std::vector<std::string> args{"--key", utf8_from_path(with), "--manifest", utf8_from_path(manifest)};
    args.insert(args.end(), more.begin(), more.end());
    ToolRun run = sign_release(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out).value_or(Json());
  };

  // Before any announcement, a manifest signed with the next key fails the signature check.
  EXPECT_EQ(refusal_of([&] { check_update(data.path(), [&] { return sign(next, {}); }); }), SIGNATURE_INVALID);
  VerifiedRelease announced =
      check_update(data.path(), [&] { return sign(key, {"--announce", trimmed(next_run.out)}); });
  EXPECT_EQ(announced.next_public_key, trimmed(next_run.out));
  // The same data folder is used, so the announcement recorded there lets the next key's manifest
  // pass; a sequence of 5 is also accepted again.
  EXPECT_EQ(refusal_of([&] { check_update(data.path(), [&] { return sign(next, {}); }); }), "(accepted)");

  // An --announce value that is not a valid public key is refused with status 1, and no envelope
  // is printed.
  ToolRun bad = sign_release({"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest), "--announce",
                              "c2hvcnQ="});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}

TEST(SignRelease, RefusesWhatEveryAgentWouldRefuse) {
  TempDir dir;
  const fs::path key = dir.path() / "release.pem";
  ASSERT_EQ(sign_release({"--generate-key", utf8_from_path(key)}).status, 0);
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  Json expired = valid_manifest();
  expired["expires_at"] = "2020-01-01T00:00:00+00:00";
  Json sequence_zero = valid_manifest();
  sequence_zero["sequence"] = 0;
  Json other_product = valid_manifest();
  other_product["product"] = "outro";
  Json extra = valid_manifest();
  // valid_manifest has nine members, so one more makes the manifest invalid.
  extra["notes"] = "a tenth member";
  Json upper_hash = valid_manifest();
  upper_hash["sha256"] = std::string(64, 'A');
  Json unix_seconds = valid_manifest();
  // A sequence this large is refused as too far ahead, not accepted as a higher sequence.
  unix_seconds["sequence"] = 1781712000;
  for (const Case& c : std::vector<Case>{
           {"not JSON", "version: 0.2.21", "Assinatura da atualizacao invalida."},
           {"expired", dump_json(expired), "Manifesto de atualizacao expirado."},
           {"sequence 0", dump_json(sequence_zero), "Manifesto antigo nao permitido."},
           {"other product", dump_json(other_product), "Atualizacao destinada a outro produto."},
           {"tenth member", dump_json(extra), "Manifesto da atualizacao invalido."},
           {"upper-case hash", dump_json(upper_hash), "Tamanho ou hash do pacote invalido."},
           {"sequence past the bound", dump_json(unix_seconds), SEQUENCE_TOO_FAR},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path manifest = dir.path() / "manifest.json";
    // trunc makes each case replace the previous text in the same manifest file.
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << c.text;
    const fs::path out = dir.path() / "envelope.json";
    ToolRun run = sign_release(
        {"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest), "--out", utf8_from_path(out)});
    // Status 1 and the agent's own message show the tool applies the same checks an agent would,
    // before it signs anything.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out)) << "nothing is written for a refused manifest";
  }
  // A package the manifest cannot describe (empty: size 0) is refused too.
  const fs::path empty = dir.path() / "empty.zip";
  // A zero-byte package gives size 0, which the manifest checks refuse.
  std::ofstream(empty, std::ios::binary) << "";
  const fs::path manifest = dir.path() / "manifest.json";
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << dump_json(valid_manifest());
  ToolRun run = sign_release(
      {"--key", utf8_from_path(key), "--manifest", utf8_from_path(manifest), "--package", utf8_from_path(empty)});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Tamanho ou hash do pacote invalido."), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
