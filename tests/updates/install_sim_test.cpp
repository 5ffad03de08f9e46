// Installation of a release against the real simulator: the download over
// HTTPS on loopback, the proof, the entry and path rules, extraction and the
// one rename, and the proof of an installed tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/utf.h"
#include "common/crypto.h"
#include "common/files.h"
#include "platform/process.h"
#include "release_fixture.h"
#include "platform/fs.h"
#include "support/links.h"
#include "support/matrix_sim.h"
#include "updates/install.h"
#include "zip_writer.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

// Builds the package most tests offer: a top folder entry, and an executable with Unix mode
// 0100755 (a regular file with execute bits, which the fresh-install test expects to keep as
// owner_exec). It also has a subfolder with its own file and a 5000-byte text stored deflated, so
// stored and deflated entries both go through extraction.
std::string good_package_bytes() {
  ZipWriter zip;
  zip.add(zip_folder("Arvendo/"));
  ZipItem exe = zip_file("Arvendo/Arvendo.exe", "#!/bin/sh\necho 0.2.21\n");
  exe.unix_mode = 0100755;
  zip.add(exe);
  zip.add(zip_folder("Arvendo/ChromeHost/"));
  zip.add(zip_file("Arvendo/ChromeHost/ArvendoChromeHost.exe", "host"));
  ZipItem text = zip_file("Arvendo/chrome_extension/manifest.json", std::string(5000, 'm'));
  text.deflate = true;
  zip.add(text);
  return zip.bytes();
}

// Writes the items in the order given and adds no folder entries, so each hostile case controls
// every entry of the archive, including whether the top folder appears.
std::string package_of(const std::vector<ZipItem>& items) {
  ZipWriter zip;
  for (const auto& item : items) zip.add(item);
  return zip.bytes();
}

// Each test gets the simulator acting as the matrix, a fresh temporary folder with the
// installation root below it, and a list of the status texts that the callbacks append to.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { sim.use_as_matrix(); }

  // Serves `served` and returns a release that announces `signed_bytes`.
  VerifiedRelease offer(const std::string& served, std::optional<std::string> signed_bytes = std::nullopt) {
    // A random name per call, so that several offers in one test, including offers of differing
    // bytes, each get their own file on the simulator.
    const std::string name = "pkg-" + random_hex(4) + ".zip";
    sim.put_release_package(name, served);
    // Hash and size come from the announced bytes. Passing different served bytes therefore makes
    // the download disagree with what the release claims, as the download proof test needs.
    const std::string& announced = signed_bytes ? *signed_bytes : served;
    VerifiedRelease r;
    r.product = "arvendo-windows";
    r.platform = "windows-x64";
    r.version = "0.2.21";
    r.minimum_version = "0.2.20";
    r.sequence = 1;
    r.download_path = "/oauth/local-agent/releases/" + name;
    r.sha256 = sha256_hex(announced);
    r.size = static_cast<long long>(announced.size());
    r.update_available = true;
    return r;
  }

  std::string refusal(const VerifiedRelease& release) {
    // Runs the private preparation with status texts collected and turns its outcome into text
    // through refusal_of. The tests compare that text with a message constant or with
    // "(accepted)".
    return refusal_of([&] { _prepare_update(root, release, [this](const std::string& t) { texts.push_back(t); }); });
  }

  // Nothing but the empty download folder of the version remains.
  void expect_no_trace() {
    // The version folder must be absent; the download folder may stay after a refusal, but only if
    // it is empty.
    EXPECT_FALSE(fs::exists(root / "versions" / "0.2.21"));
    if (fs::exists(root / "updates" / "0.2.21")) {
      EXPECT_TRUE(fs::is_empty(root / "updates" / "0.2.21"));
    }
  }

  test::MatrixSim sim;
  TempDir dir;
  // Declared after dir because members are initialised in declaration order; declared before dir,
  // root would read a TempDir that is not yet built.
  fs::path root = dir.path() / "Arvendo";
  std::vector<std::string> texts;
};

TEST_F(Install, FreshInstallMovesAVerifiedTreeIntoPlace) {
  const std::string bytes = good_package_bytes();
  fs::path exe = _prepare_update(root, offer(bytes), [this](const std::string& t) { texts.push_back(t); });
  // The returned path is compared with the canonical path of the executable inside the moved tree,
  // so the result must come back fully resolved.
  EXPECT_EQ(exe, fs::canonical(root / "versions/0.2.21/Arvendo/Arvendo.exe"));
  EXPECT_EQ(read_file(root / "versions/0.2.21/Arvendo/chrome_extension/manifest.json"), std::string(5000, 'm'));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  // A package of a few hundred bytes arrives in a single piece, so the first percentage text is
  // already 100%; the proof of the package and the move follow, in that order.
  EXPECT_EQ(texts, (std::vector<std::string>{"Baixando aplicativo 0.2.21...", "Baixando aplicativo 0.2.21: 100%",
                                             "Conferindo integridade do pacote...", "Instalando nova versao..."}));
  // The download folder of the version survives a success, but its files are removed.
  EXPECT_TRUE(fs::is_empty(root / "updates" / "0.2.21"));

  // The same version again: proven file by file, not touched.
  const auto before = fs::last_write_time(exe);
  texts.clear();
  EXPECT_EQ(_prepare_update(root, offer(bytes), [this](const std::string& t) { texts.push_back(t); }), exe);
  EXPECT_EQ(texts.back(), "Conferindo versao ja instalada...");
  EXPECT_EQ(fs::last_write_time(exe), before);
}

TEST_F(Install, AnExistingTreeIsProvenNeverChanged) {
  const std::string bytes = good_package_bytes();
  _prepare_update(root, offer(bytes));
  const fs::path tree = root / "versions/0.2.21/Arvendo";
  // Each case damages the installed tree, expects the matching refusal, then repairs it. The next
  // case thus starts from the intact tree, and the final offer is accepted again.
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    const char* message;
  };
  fs::create_directories(dir.path() / "elsewhere");
  // Removes a planted link or junction through remove_tree and fails the test if that reports an
  // error, so a leftover link cannot spoil the next case.
  auto unlink = [](const fs::path& at) {
    std::error_code error;
    remove_tree(at, error);
    EXPECT_FALSE(error) << error.message();
  };
  std::vector<Case> cases{
      {"extra file", [&] { std::ofstream(tree / "extra.dll") << "x"; }, [&] { fs::remove(tree / "extra.dll"); },
       EXISTING_UNEXPECTED},
      {"changed byte", [&] { std::ofstream(tree / "ChromeHost/ArvendoChromeHost.exe") << "hosT"; },
       [&] { std::ofstream(tree / "ChromeHost/ArvendoChromeHost.exe") << "host"; }, EXISTING_DIFFERENT},
      {"missing file", [&] { fs::rename(tree / "ChromeHost/ArvendoChromeHost.exe", dir.path() / "h"); },
       [&] { fs::rename(dir.path() / "h", tree / "ChromeHost/ArvendoChromeHost.exe"); }, EXISTING_INCOMPLETE},
  };
  // The link is made here only to learn whether this system allows it; it is removed at once so
  // that the case's spoil step can make it again.
  if (test::planted(test::make_link(dir.path() / "elsewhere", tree / "chrome_extension/etc"), "link inside")) {
    unlink(tree / "chrome_extension/etc");
    cases.push_back({"link inside", [&] { test::make_link(dir.path() / "elsewhere", tree / "chrome_extension/etc"); },
                     [&] { unlink(tree / "chrome_extension/etc"); }, LINK_IN_INSTALLATION});
  }
  // The same probe for a junction; a case whose link cannot be made on this system is left out of
  // the list.
  if (test::planted(test::make_junction(dir.path() / "elsewhere", tree / "chrome_extension/etc"), "junction inside",
                    true)) {
    unlink(tree / "chrome_extension/etc");
    cases.push_back({"junction inside",
                     [&] { test::make_junction(dir.path() / "elsewhere", tree / "chrome_extension/etc"); },
                     [&] { unlink(tree / "chrome_extension/etc"); }, LINK_IN_INSTALLATION});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(refusal(offer(bytes)), c.message);
    // Refusing an existing tree must also leave the download folder empty.
    EXPECT_TRUE(fs::is_empty(root / "updates" / "0.2.21"));
    c.mend();
  }
  // With every spoil undone, the same offer passes the proof again.
  EXPECT_EQ(refusal(offer(bytes)), "(accepted)");
}

TEST_F(Install, HostilePackagesAreRefusedWithoutATrace) {
  // The stored data is a path, and mode 0120777 marks the entry as a symbolic link in the Unix
  // mode bits; the package is refused rather than the link being created.
  ZipItem link = zip_file("Arvendo/link", "/etc/passwd");
  link.unix_mode = 0120777;
  // Empty data but an announced size one over the unpacked limit: the refusal must come from the
  // announced size alone, before anything is written.
  ZipItem huge = zip_file("Arvendo/huge.bin", "");
  huge.announced_size = MAX_PACKAGE_UNPACKED_BYTES + 1;
  // 100000 bytes deflated but announced as 1000, so the stated size and the real data disagree.
  // The name and size rules accept it, and the reader fails later.
  ZipItem liar = zip_file("Arvendo/liar.bin", std::string(100000, 'z'));
  liar.deflate = true;
  liar.announced_size = 1000;
  // One executable plus 20000 empty files, 20001 entries in all, which the case expects to be
  // refused as UNPACKED_LIMIT.
  std::vector<ZipItem> many{zip_file("Arvendo/Arvendo.exe", "x")};
  for (int i = 0; i < 20000; ++i) many.push_back(zip_file("Arvendo/f" + std::to_string(i), ""));
  // Included in most cases so that a missing executable is never the reason for their refusal.
  const ZipItem exe = zip_file("Arvendo/Arvendo.exe", "x");

  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    const char* message;
  };
  // Empty name parts are dropped, so "Arvendo//etc/escape" lands at Arvendo/etc/escape and is
  // accepted. "Arvendo/x" and "Arvendo//x" then name the same file and are refused as duplicates.
  // Backslashes count as separators, and names are compared case-folded, sharp s against SS
  // included.
  const std::vector<Case> cases{
      {"dot-dot", {exe, zip_file("Arvendo/../escape", "x")}, UNSAFE_PATH},
      {"deep dot-dot", {exe, zip_file("Arvendo/a/../../escape", "x")}, UNSAFE_PATH},
      {"backslash traversal", {exe, zip_file("Arvendo\\..\\..\\escape", "x")}, UNSAFE_PATH},
      {"absolute", {exe, zip_file("/Arvendo/escape", "x")}, OUTSIDE_APP_FOLDER},
      {"empty name parts", {exe, zip_file("Arvendo//etc/escape", "x")}, "(accepted)"},
      {"the same file with an empty part", {exe, zip_file("Arvendo/x", "1"), zip_file("Arvendo//x", "2")},
       DUPLICATE_OR_LINK},
      {"colon", {exe, zip_file("Arvendo/C:escape", "x")}, UNSAFE_PATH},
      {"stream name", {exe, zip_file("Arvendo/Arvendo.exe:Zone.Identifier", "x")}, UNSAFE_PATH},
      {"trailing dot", {exe, zip_file("Arvendo/name.", "x")}, UNSAFE_PATH},
      {"trailing blank", {exe, zip_file("Arvendo/dir /name", "x")}, UNSAFE_PATH},
      {"symbolic link", {exe, link}, DUPLICATE_OR_LINK},
      {"case-folded duplicate", {exe, zip_file("Arvendo/ARVENDO.EXE", "y")}, DUPLICATE_OR_LINK},
      {"folded sharp s", {exe, zip_file("Arvendo/stra\xC3\x9F" "e", "y"), zip_file("Arvendo/STRASSE", "z")},
       DUPLICATE_OR_LINK},
      {"outside the top folder", {exe, zip_file("Other/file", "x")}, OUTSIDE_APP_FOLDER},
      {"top folder prefix", {exe, zip_file("ArvendoX/file", "x")}, OUTSIDE_APP_FOLDER},
      {"too many entries", many, UNPACKED_LIMIT},
      {"announced over 1 GiB", {exe, huge}, UNPACKED_LIMIT},
      {"no executable", {zip_file("Arvendo/readme.txt", "x")}, EXECUTABLE_MISSING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(offer(package_of(c.items))), c.message);
    if (std::string(c.message) == "(accepted)") {
      // The accepted case must have written its file inside the top folder and must pass the proof
      // of a second offer. It is then removed so the next case starts with no version installed.
      EXPECT_TRUE(fs::is_regular_file(root / "versions/0.2.21/Arvendo/etc/escape"));
      // The proof of the installed tree names the file as the extraction did.
      EXPECT_EQ(refusal(offer(package_of(c.items))), "(accepted)");
      fs::remove_all(root / "versions");
    }
    expect_no_trace();
  }
  // No case may write beside the installation root, where the traversal names point.
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));

  // Damaged entry data is the package reader's failure.
  try {
    // The liar entry passes the name and size rules, so the failure surfaces from the reader as
    // PackageReadError, whose text contains the damaged-package message.
    _prepare_update(root, offer(package_of({exe, liar})));
    ADD_FAILURE() << "accepted";
  } catch (const PackageReadError& e) {
    EXPECT_NE(std::string(e.what()).find("Pacote de atualizacao ilegivel ou danificado"), std::string::npos);
  }
  expect_no_trace();
  // Bytes that are no archive at all give the same message followed by a detail in parentheses;
  // rfind at position 0 only checks that the text starts with it.
  EXPECT_EQ(refusal(offer("not a zip at all")).rfind("Pacote de atualizacao ilegivel ou danificado (", 0), 0u);
  expect_no_trace();
}

// A control character in an entry name, whether the name is flagged UTF-8 or
// not (then a reader decodes it as code page 437, where 0x01 is a smiling
// face), is refused by the name rule before anything is extracted.
TEST_F(Install, ControlCharactersInEntryNamesAreRefusedBeforeAnythingIsWritten) {
  std::vector<std::string> controls;
  // Every byte from 0x00 to 0x1F, then 0x7F: 33 control characters, each tried in a name flagged
  // as UTF-8 and in an unflagged one.
  for (int c = 0; c < 0x20; ++c) controls.push_back(std::string(1, static_cast<char>(c)));
  controls.push_back("\x7f");
  for (const std::string& control : controls) {
    for (bool utf8 : {true, false}) {
      SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(control[0])) + (utf8 ? " UTF-8" : " CP437"));
      ZipItem exe = zip_file("Arvendo/Arvendo.exe", "x");
      ZipItem hostile = zip_file("Arvendo/a" + control + "b", "x");
      // Both entries share the flag, so the only difference between runs is the control byte and
      // its decoding.
      exe.utf8_flag = hostile.utf8_flag = utf8;
      std::vector<std::string> passed;
      InstallOptions options;
      // Records every checkpoint reached; a count of zero "entry" points below shows the refusal
      // came before any entry was extracted.
      options.checkpoint = [&](std::string_view point) { passed.emplace_back(point); };
      EXPECT_EQ(refusal_of([&] { _prepare_update(root, offer(package_of({exe, hostile})), {}, options); }),
                UNSAFE_PATH);
      EXPECT_EQ(std::count(passed.begin(), passed.end(), "entry"), 0);
      expect_no_trace();
    }
  }
  // A C1 control (U+0085, NEXT LINE) in a UTF-8 name.
  EXPECT_EQ(refusal(offer(package_of({zip_file("Arvendo/Arvendo.exe", "x"), zip_file("Arvendo/a\xC2\x85" "b", "x")}))),
            UNSAFE_PATH);
  expect_no_trace();
  // Code page 437 letters (0x87 is c-cedilla) are names like any other.
  ZipItem cp437 = zip_file("Arvendo/a\x87" "b", "x");
  // Without the UTF-8 flag the name is read as code page 437, and the file is written under the
  // UTF-8 form of that letter, as the next check expects.
  cp437.utf8_flag = false;
  EXPECT_EQ(refusal(offer(package_of({zip_file("Arvendo/Arvendo.exe", "x"), cp437}))), "(accepted)");
  EXPECT_TRUE(fs::is_regular_file(root / path_from_utf8("versions/0.2.21/Arvendo/a\xC3\xA7" "b")));
}

TEST_F(Install, TheDownloadIsProvenAgainstTheSignedSizeAndHash) {
  const std::string bytes = good_package_bytes();
  std::string changed = bytes;
  // Flips the low bit of the middle byte while keeping the size, so only the hash can catch the
  // change.
  changed[changed.size() / 2] ^= 1;
  // One byte more than signed is refused as exceeding the manifest, one byte less as incomplete,
  // and an equal size with a changed byte as a hash mismatch; none leaves a trace.
  EXPECT_EQ(refusal(offer(bytes + "!", bytes)), PACKAGE_EXCEEDS_MANIFEST);
  expect_no_trace();
  EXPECT_EQ(refusal(offer(bytes.substr(0, bytes.size() - 1), bytes)), DOWNLOAD_INCOMPLETE);
  expect_no_trace();
  EXPECT_EQ(refusal(offer(changed, bytes)), PACKAGE_MISMATCH);
  expect_no_trace();

  VerifiedRelease r = offer(bytes);
  // A malformed version in the release itself is refused by the preparation as well, not only by
  // manifest verification.
  r.version = "0.2";
  EXPECT_EQ(refusal(r), VERSION_INVALID);
  // A stored sequence of 9 is above the offered release's sequence of 1, so the offer counts as a
  // rollback.
  write_sequence_marker(root, 9);
  EXPECT_EQ(refusal(offer(bytes)), SEQUENCE_ROLLBACK);
}

TEST_F(Install, ALinkPlantedAtVersionsStopsEverything) {
  fs::create_directories(root);
  fs::create_directories(dir.path() / "elsewhere");
  const std::string bytes = good_package_bytes();
  std::optional<std::string> why;
  int ran = 0;
  // Tried as a junction and as a symbolic link; a row whose link cannot be made on this system is
  // skipped and its reason kept.
  for (const bool junction : {true, false}) {
    SCOPED_TRACE(junction ? "junction" : "link");
    const fs::path versions = root / "versions";
    const std::error_code made = junction ? test::make_junction(dir.path() / "elsewhere", versions)
                                          : test::make_link(dir.path() / "elsewhere", versions);
    if (auto skip = test::link_skip(made, junction)) {
      why = skip;  // the test is skipped only if neither row could run
      continue;
    }
    EXPECT_EQ(refusal(offer(bytes)), LINK_IN_INSTALLATION);
    // Nothing may be written through the link into its target, and the download folder is never
    // created, so the link is found before the download starts.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(root / "updates"));
    std::error_code error;
    // Removes the link so the next row can plant its own at the same path.
    remove_tree(versions, error);
    ASSERT_FALSE(error) << error.message();
    ++ran;
  }
  // The test is skipped only when both rows were skipped, with the last reason given.
  if (ran == 0) GTEST_SKIP() << *why;
}

TEST_F(Install, ProgressIsOneTextPerFivePercentStep) {
  // 25 MiB of incompressible bytes: 26 pieces.
  std::string data = random_bytes(25 * 1048576);
  const std::string bytes = package_of({zip_file("Arvendo/Arvendo.exe", data)});
  _prepare_update(root, offer(bytes), [this](const std::string& t) { texts.push_back(t); });
  std::vector<std::string> expected{"Baixando aplicativo 0.2.21..."};
  std::optional<uint64_t> step;
  // Models 1 MiB pieces, expecting a text whenever the percentage enters a new multiple of five.
  // The archive is a little over 25 MiB: the first piece gives 1048576 * 100 / size = 3 (step 0),
  // the second 7 (step 1), and the 26th reaches 100.
  for (uint64_t total = 0; total < bytes.size();) {
    total = std::min<uint64_t>(total + 1048576, bytes.size());
    uint64_t percent = total * 100 / bytes.size();
    if (step != percent / 5) expected.push_back("Baixando aplicativo 0.2.21: " + std::to_string(percent) + "%");
    step = percent / 5;
  }
  // Keeps only the download texts; the proof and move texts that follow them are cut off before
  // comparing.
  texts.resize(expected.size());
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(expected[1], "Baixando aplicativo 0.2.21: 3%");
  EXPECT_EQ(expected.back(), "Baixando aplicativo 0.2.21: 100%");
}

// A server that sends just fast enough to beat the read time-out cannot hold
// the update past its total deadline.
TEST_F(Install, ADownloadSlowerThanTheDeadlineFails) {
  VerifiedRelease release = offer(good_package_bytes());
  // One byte every 100 ms: the package would take minutes.
  sim.add_fault({{"path", release.download_path}, {"kind", "trickle"}, {"delay_ms", 100}, {"count", -1}});
  InstallOptions options;
  options.download_deadline = std::chrono::milliseconds(1500);
  EXPECT_EQ(refusal_of([&] { install_update(root, release, {}, options); }), DOWNLOAD_TOO_SLOW);
  expect_no_trace();
}

// The download ends at once when the user cancels, even while the server
// has not sent a byte.
TEST_F(Install, ADownloadCanBeCancelled) {
  VerifiedRelease release = offer(good_package_bytes());
  // With the hold fault the simulator sends nothing for this path, so only the cancel event can
  // end the download.
  sim.add_fault({{"path", release.download_path}, {"kind", "hold"}});
  InstallOptions options;
  auto cancel = std::make_shared<Event>();
  options.cancel = cancel;
  // Sets the cancel event from the status callback when the first download text arrives, once the
  // download has begun.
  auto status = [&](const std::string& text) {
    if (text == "Baixando aplicativo 0.2.21...") cancel->set();
  };
  EXPECT_EQ(refusal_of([&] { install_update(root, release, status, options); }), DOWNLOAD_CANCELLED);
  expect_no_trace();
  sim.clear_faults();
}

// versions/<v> that appears between the staging and the move is never
// replaced: it is proven like any installed version.
TEST_F(Install, AVersionFolderThatAppearsDuringTheInstallIsProvenNotReplaced) {
  const std::string bytes = good_package_bytes();
  const fs::path target = root / "versions/0.2.21";
  // A proper tree made elsewhere, to be planted.
  TempDir other;
  // A complete installation of the same bytes under another root, whose version folder the second
  // case copies.
  _prepare_update(other.path() / "Arvendo", offer(bytes));
  struct Case {
    const char* what;
    std::function<void()> plant, check;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"a stranger's folder", [&] { write_text_file(target / "planted.txt", "mine"); },
            [&] {
              EXPECT_EQ(read_file(target / "planted.txt"), "mine");
              EXPECT_FALSE(fs::exists(target / "Arvendo"));
            },
            EXISTING_INCOMPLETE},
           {"the same version",
            [&] {
              // Into the folder that appeared (the Windows library copies no
              // folder onto an existing one).
              for (const auto& entry : fs::directory_iterator(other.path() / "Arvendo/versions/0.2.21"))
                fs::copy(entry.path(), target / entry.path().filename(), fs::copy_options::recursive);
            },
            [&] { EXPECT_TRUE(fs::is_regular_file(target / "Arvendo/Arvendo.exe")); }, "(accepted)"},
       }) {
    SCOPED_TRACE(c.what);
    // Clears the target left by the previous case, so each plant starts from nothing.
    fs::remove_all(target);
    InstallOptions options;
    // At the staged checkpoint, after extraction into the download folder and before the move, the
    // version folder is created and planted, so the move finds it already there.
    options.checkpoint = [&](std::string_view point) {
      if (point == "staged") {
        fs::create_directories(target);
        c.plant();
      }
    };
    texts.clear();
    // A stranger's folder is refused as incomplete and left as found; a copy of the same version
    // is proven and accepted, and the planted tree is kept.
    EXPECT_EQ(refusal_of([&] {
                _prepare_update(root, offer(bytes), [this](const std::string& t) { texts.push_back(t); }, options);
              }),
              c.message);
    EXPECT_EQ(texts.back(), "Conferindo versao ja instalada...");
    c.check();
    // Either way, the staged copy is cleared from the download folder.
    EXPECT_TRUE(fs::is_empty(root / "updates" / "0.2.21"));
  }
}

TEST_F(Install, TheUpdateLockKeepsASecondInstallationOut) {
  // Held by this process for the whole test, so the public prepare_update finds the lock taken and
  // refuses with UPDATE_LOCK_MESSAGE.
  FileLock held = update_lock(root);
  EXPECT_EQ(refusal_of([&] { prepare_update(root, offer(good_package_bytes())); }), UPDATE_LOCK_MESSAGE);
}

TEST(SafePath, JoinsOnlyWhatStaysInside) {
  TempDir dir;
  // Empty parts and a trailing slash are dropped, and a backslash separates parts like a slash.
  EXPECT_EQ(_safe_path(dir.path(), "a//b/"), dir.path() / "a" / "b");
  EXPECT_EQ(_safe_path(dir.path(), "a\\b"), dir.path() / "a" / "b");
  // Leading separators, dot and dot-dot parts, colons, a part ending in a dot or blank, and a
  // control character are each refused.
  for (const char* bad : {"/a", "\\a", "a/./b", "a/..", "a:b", "a./b", "a /b", "a\tb"})
    EXPECT_EQ(refusal_of([&] { _safe_path(dir.path(), bad); }), UNSAFE_PATH) << bad;
  // A link back to the folder itself, in the middle of a path, is refused as a link rather than
  // followed.
  if (test::planted(test::make_link(dir.path(), dir.path() / "loop"), "link in the middle")) {
    EXPECT_EQ(refusal_of([&] { _safe_path(dir.path(), "loop/x"); }), LINK_IN_INSTALLATION);
  }
  fs::create_directories(dir.path() / "elsewhere");
  if (test::planted(test::make_junction(dir.path() / "elsewhere", dir.path() / "junction"), "junction in the middle",
                    true)) {
    EXPECT_EQ(refusal_of([&] { _safe_path(dir.path(), "junction/x"); }), LINK_IN_INSTALLATION);
  }
}

TEST(LaunchError, ApplicationControlHasItsOwnText) {
  // A start failure with code 4551 gets its own text; another code, or an exception that is not a
  // ProcessStartError, gets the general launch failure text.
  EXPECT_STREQ(_launch_error(ProcessStartError(4551, "x")).what(), APPLICATION_CONTROL_BLOCKED);
  EXPECT_STREQ(_launch_error(ProcessStartError(2, "x")).what(), LAUNCH_FAILED);
  EXPECT_STREQ(_launch_error(std::runtime_error("x")).what(), LAUNCH_FAILED);
}

}  // namespace
