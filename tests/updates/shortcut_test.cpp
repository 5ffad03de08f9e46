// The Start-menu shortcut through a fake Windows PowerShell under a test
// SystemRoot: how the agent runs the script and reads its answer.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "release_fixture.h"
#include "support/fake_powershell.h"
#include "updates/shortcut.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

// The fake PowerShell, recording the shortcut's payload.
class FakePowerShell : public test::FakePowerShell {
 public:
  // Fixes the environment variable that carries the payload, so each test only chooses the fake's
  // answer and reads back what the agent passed.
  FakePowerShell(const fs::path& system_root, const test::PowerShellAnswer& answer)
      : test::FakePowerShell(system_root, "ARVENDO_SHORTCUT_JSON", answer) {}
};

// Member order matters: dir is created first, so exe and root can be built from its path; the
// constructor body then writes the agent file before any test runs.
class Shortcut : public ::testing::Test {
 protected:
  Shortcut() {
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "agent bytes";
  }
  TempDir dir;
  fs::path exe = dir.path() / "Arvendo/versions/0.2.21/Arvendo/Arvendo.exe";
  fs::path root = dir.path() / "Arvendo";
  // SystemRoot points at the test Windows folder, where the fake PowerShell is placed; the
  // ScopedEnv puts the old value back even after a test unsets it.
  ScopedEnv system_root{"SystemRoot", (dir.path() / "Windows").string()};
};

TEST_F(Shortcut, RunsTheEmbeddedScriptWithThePayloadInTheEnvironment) {
  // The answer starts with a byte order mark, leading spaces and a CRLF ending, so the expected
  // result shows the agent strips all three before parsing.
  FakePowerShell fake(dir.path() / "Windows",
                      {.out = "\xEF\xBB\xBF  {\"shortcut\": \"C:/Menu/Arvendo.lnk\", \"target\": \"T\"}\r\n"});
  ScopedEnv modules("PSModulePath", "/somewhere/else");
  // The path goes through "../Arvendo", and the payload's exe is compared with fs::canonical(exe),
  // so the agent resolves the path before sending it.
  Json result = update_shortcut(dir.path() / "Arvendo/versions/0.2.21/Arvendo/../Arvendo/Arvendo.exe", root);
  EXPECT_EQ(result, Json::parse(R"({"shortcut": "C:/Menu/Arvendo.lnk", "target": "T"})"));

  const auto args = fake.args();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand"}));
  // Base64 of the script's UTF-16LE text.
  std::string utf16 = base64_decode(args[5]).value();
  std::string ascii;
  // Every second byte must be zero, so the script is plain ASCII and the low bytes rebuild it one
  // character per UTF-16 unit.
  for (size_t i = 0; i < utf16.size(); i += 2) {
    ASSERT_EQ(utf16[i + 1], '\0');
    ascii.push_back(utf16[i]);
  }
  EXPECT_EQ(ascii, shortcut_script());
  for (const char* check : {"Menu indisponivel", "Hash diferente", "Destino diferente", "Atalho de outro programa",
                            "Arvendo-Update-", "WScript.Shell"})
    EXPECT_NE(ascii.find(check), std::string::npos) << check;

  Json payload = fake.payload();
  // programs is an empty string when no programs folder argument is given; the dump comparison
  // also checks the key order.
  EXPECT_EQ(payload.dump(), Json({{"exe", fs::canonical(exe).string()},
                                  {"sha", sha256_hex("agent bytes")},
                                  {"backups", (root / "shortcut-backups").string()},
                                  {"programs", ""}})
                                .dump());
  EXPECT_EQ(fake.modules(), "unset");
}

TEST_F(Shortcut, NonAsciiPathsTravelAsEscapes) {
  FakePowerShell fake(dir.path() / "Windows", {.out = "{}\n"});
  fs::path odd = dir.path() / path_from_utf8("Jo\xC3\xA3o/Arvendo.exe");
  fs::create_directories(odd.parent_path());
  std::ofstream(odd) << "x";
  update_shortcut(odd, root, dir.path() / "Programas");
  const std::string raw = read_file(dir.path() / "Windows/log.payload").value();
  EXPECT_NE(raw.find("Jo\\u00e3o"), std::string::npos);
  EXPECT_EQ(fake.payload()["programs"], (dir.path() / "Programas").string());
}

// Each block gets its own fake, which is removed at the end of the block, so the next failure
// starts clean.
TEST_F(Shortcut, FailuresKeepTheirOwnKinds) {
  {
    FakePowerShell fake(dir.path() / "Windows", {.err = "Hash diferente\n", .exit = 1});
    // A nonzero exit becomes a ProtocolError with SHORTCUT_FAILED, whatever the script wrote to
    // standard error.
    EXPECT_EQ(refusal_of([&] { update_shortcut(exe, root); }), SHORTCUT_FAILED);
  }
  {
    FakePowerShell fake(dir.path() / "Windows", {.out = "not json\n"});
    EXPECT_THROW(update_shortcut(exe, root), Json::parse_error);
  }
  {
    FakePowerShell fake(dir.path() / "Windows", {.sleep_ms = 30000});
    // A 300 ms limit against a fake that sleeps 30 s gives PowerShellTimeout rather than a wait.
    EXPECT_THROW(update_shortcut(exe, root, std::nullopt, std::chrono::milliseconds(300)), PowerShellTimeout);
  }
  EXPECT_THROW(update_shortcut(dir.path() / "missing.exe", root), fs::filesystem_error);
  fs::remove_all(dir.path() / "Windows");
  // With the Windows folder gone there is nothing to start, which surfaces as ProcessStartError
  // and not as a refusal.
  EXPECT_THROW(update_shortcut(exe, root), ProcessStartError);
}

TEST_F(Shortcut, WithoutWindowsNothingRuns) {
  unset_environment("SystemRoot");
  EXPECT_EQ(refusal_of([&] { update_shortcut(exe, root); }), SHORTCUT_NEEDS_WINDOWS);
}

TEST(PowerShellCommand, EncodesUtf16LittleEndian) {
  // The four-byte UTF-8 character becomes a surrogate pair, and every 16-bit unit is written low
  // byte first.
  EXPECT_EQ(base64_decode(encode_powershell_command("a\xC3\xA9\xF0\x9F\x98\x80")).value(),
            std::string("a\0\xE9\0\x3D\xD8\x00\xDE", 8));
}

}  // namespace
