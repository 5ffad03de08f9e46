// The scan over the 500-PDF fixture folder and at its limits, and the
// receipts that mark PDFs as already archived.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "folder_import/folder_import.h"
#include "import_folder.h"
#include "protocol/wire.h"
#include "scratch.h"
#include "support/links.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

using test::Scratch;

// Returns the message of a ProtocolError, or "(no refusal)" if the call returns. Any other
// exception passes through to the test.
template <typename F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(no refusal)";
}

// Every file's bytes, by name.
std::map<std::string, std::string> contents(const fs::path& folder) {
  // The link check comes first, so a link to a file is recorded by its target and not by a digest.
  // Comparing two of these maps shows whether anything in the folder was written.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out[utf8_from_path(entry.path().filename())] =
        entry.is_symlink() ? "link:" + utf8_from_path(fs::read_symlink(entry.path()))
        : entry.is_regular_file() ? sha256_file(entry.path()) : "folder";
  return out;
}

// The archived entries' digests, and a hook that touches the unstable ones
// while the scan reads them.
struct FixtureScan {
  // Digests of the entries marked already_archived.
  std::set<std::string> confirmed;
  // Names of the entries marked unstable.
  std::set<std::string> unstable;
  ScanHooks hooks;
  explicit FixtureScan(const Json& manifest) {
    for (const auto& entry : manifest["entries"]) {
      if (entry["kind"] == "already_archived") confirmed.insert(entry["content_sha256"].get<std::string>());
      if (entry["unstable"] == true) unstable.insert(entry["name"].get<std::string>());
    }
    // For unstable files, the write time moves forward one second just after the scan reads them,
    // so each one looks changed since its read.
    hooks.after_read = [this](const fs::path& path) {
      if (unstable.contains(utf8_from_path(path.filename())))
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    };
  }
};

TEST(FolderImportScan, FixtureFolderGivesEveryScanStateInNameOrder) {
  Scratch scratch("scan");
  Json manifest = test::build_import_folder(scratch.root / "fixture");
  const fs::path folder = manifest["folder"].get<std::string>();
  // Where no link can be made, the link's entry alone is left out.
  const size_t skipped = manifest["skipped"].size();
  ASSERT_LE(skipped, 1u) << manifest["skipped"].dump();
  ASSERT_EQ(manifest["entries"].size() + skipped, 500u);
  auto before = contents(folder);

  FixtureScan fixture(manifest);
  ImportItems items = scan_folder(folder, fixture.confirmed, fixture.hooks);
  ASSERT_EQ(items.size(), manifest["entries"].size());
  std::set<std::string> states;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& expected = manifest["entries"][i];
    const ImportItem& item = items[i];
    SCOPED_TRACE(expected["name"].get<std::string>());
    EXPECT_EQ(item.path, folder / expected["name"].get<std::string>());
    EXPECT_EQ(item.state, expected["scan"]["state"]);
    EXPECT_EQ(item.detail, expected["scan"]["detail"]);
    EXPECT_EQ(item.uc, expected["scan"]["uc"]);
    EXPECT_EQ(item.reference, expected["scan"]["reference"]);
    // Ignored items carry no digest to compare.
    if (item.state != STATE_IGNORED) {
      EXPECT_EQ(item.sha256, expected["content_sha256"]);
    }
    // The scan never assigns a job; only the plan does.
    EXPECT_EQ(item.job_id, "");
    states.insert(item.state + " " + item.detail);
  }
  // The state and detail text together must give 8 distinct pairs, so every scan outcome is
  // covered.
  EXPECT_EQ(states.size(), 8u) << "candidate, duplicate and six ignored texts";
  // Only ever read (the hook above changed a time, never a byte).
  EXPECT_EQ(contents(folder), before);
}

TEST(FolderImportScan, FiveHundredPdfsScanAndOneMoreIsRefused) {
  Scratch scratch("limit");
  // Names 50000000 to 50000499, each an 8-digit UC with its own content.
  for (int i = 0; i < 500; ++i)
    Scratch::write(scratch.root / (std::to_string(50000000 + i) + ".pdf"), "%PDF-1.4\n" + std::to_string(i));
  // Neither other names nor sub-folders count.
  Scratch::write(scratch.root / "50000999.txt", "x");
  fs::create_directories(scratch.root / "sub");
  Scratch::write(scratch.root / "sub" / "50000998.pdf", "%PDF-1.4\n");
  EXPECT_EQ(scan_folder(scratch.root).size(), 500u);

  // The upper-case extension still counts, which makes 501 files. The whole scan is refused even
  // though this file is not a PDF.
  Scratch::write(scratch.root / "extra.PDF", "not even a PDF");
  EXPECT_EQ(refusal_of([&] { scan_folder(scratch.root); }), FOLDER_TOO_MANY);
}

TEST(FolderImportScan, OnlyAPlainFolderIsScanned) {
  Scratch scratch("folder");
  fs::create_directories(scratch.root / "real");
  Scratch::write(scratch.root / "real" / "12345678.pdf", "%PDF-1.4\n");
  Scratch::write(scratch.root / "file.pdf", "%PDF-1.4\n");
  // Both a plain file and a path that does not exist are refused.
  for (const char* name : {"file.pdf", "missing"})
    EXPECT_EQ(refusal_of([&] { scan_folder(scratch.root / name); }), FOLDER_NOT_PLAIN) << name;
  // The link and junction checks only run where the link could actually be made.
  if (test::planted(test::make_link(scratch.root / "real", scratch.root / "link"), "link")) {
    EXPECT_EQ(refusal_of([&] { scan_folder(scratch.root / "link"); }), FOLDER_NOT_PLAIN) << "link";
  }
  if (test::planted(test::make_junction(scratch.root / "real", scratch.root / "junction"), "junction", true)) {
    EXPECT_EQ(refusal_of([&] { scan_folder(scratch.root / "junction"); }), FOLDER_NOT_PLAIN) << "junction";
  }
  EXPECT_EQ(scan_folder(scratch.root / "real").size(), 1u);
}

// A folder the user picked deep in their documents: past 260 characters the
// scan still reads that folder, and only that folder.
TEST(FolderImportScan, AFolderBeyondTwoHundredSixtyCharactersIsScanned) {
  Scratch scratch("long");
  fs::path folder = scratch.root;
  // Directory levels are added until the native path is longer than 300 characters. Each level's
  // name has non-ASCII letters, so it goes through path_from_utf8.
  for (int level = 0; folder.native().size() <= 300; ++level)
    folder /= path_from_utf8("Faturas de energia ção " + std::to_string(level));
  const std::string bill = "%PDF-1.4\nfatura\n%%EOF\n";
  Scratch::write(folder / "UC 12345678 - 03-2025.pdf", bill);
  Scratch::write(folder / "notas.txt", "nao e fatura");
  // A PDF in the parent folder must not appear in the scan.
  Scratch::write(scratch.root / "fora da pasta 87654321.pdf", "%PDF-1.4\noutra\n%%EOF\n");

  ImportItems items = scan_folder(folder);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, folder / "UC 12345678 - 03-2025.pdf");
  EXPECT_EQ(items[0].uc, "12345678");
  EXPECT_EQ(items[0].sha256, sha256_hex(bill));
}

TEST(FolderImportScan, FileSizeLimits) {
  Scratch scratch("sizes");
  std::string at_limit = "%PDF-1.4\n";
  // A file of exactly MAX_PDF_BYTES is accepted and one byte more is refused. "%PDF-" with its 5
  // bytes passes, while "%PDF" is not a complete header.
  at_limit.resize(static_cast<size_t>(MAX_PDF_BYTES), 'x');
  Scratch::write(scratch.root / "12345678 limite.pdf", at_limit);
  Scratch::write(scratch.root / "12345678 acima.pdf", at_limit + "x");
  Scratch::write(scratch.root / "12345678 pequeno.pdf", "%PDF-");
  Scratch::write(scratch.root / "12345678 curto.pdf", "%PDF");
  std::map<std::string, std::string> details;
  for (const ImportItem& item : scan_folder(scratch.root)) details[utf8_from_path(item.path.stem())] = item.detail;
  EXPECT_EQ(details["12345678 limite"], "");
  EXPECT_EQ(details["12345678 acima"], DETAIL_EMPTY_OR_TOO_LARGE);
  EXPECT_EQ(details["12345678 pequeno"], "");
  EXPECT_EQ(details["12345678 curto"], DETAIL_NOT_COMPLETE_PDF);
}

TEST(FolderImportScan, AFileReplacedWhileReadIsStillChanging) {
  Scratch scratch("replaced");
  const fs::path path = scratch.root / "12345678 2025-01.pdf";
  Scratch::write(path, "%PDF-1.4\nfirst\n");
  ScanHooks hooks;
  // Both contents are 15 bytes long and the copied write time is the same, so only the replaced
  // file itself, not its size or time, shows the change.
  hooks.after_read = [&](const fs::path& read) {
    // Same size and time, another file under the name.
    auto time = fs::last_write_time(read);
    Scratch::write(scratch.root / "other.tmp", "%PDF-1.4\nsecnd\n");
    fs::last_write_time(scratch.root / "other.tmp", time);
    fs::rename(scratch.root / "other.tmp", read);
  };
  ImportItems items = scan_folder(scratch.root, {}, hooks);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].detail, DETAIL_STILL_CHANGING);
}

TEST(FolderImportScan, ConfirmedHashesComeFromAcceptedReceiptsOnly) {
  Scratch scratch("receipts");
  const std::string h1(64, 'a'), h2(64, 'b'), h3(64, 'c'), h4(64, 'd'), h5(64, 'e');
  // Makes spool/<lease> with an optional receipt and an optional journal, so each case can leave
  // either file out.
  auto work = [&](const std::string& lease, const std::optional<std::string>& receipt,
                  const std::optional<std::string>& journal) {
    fs::path folder = scratch.root / "spool" / lease;
    fs::create_directories(folder);
    if (receipt) Scratch::write(folder / "matrix-receipt.private.json", *receipt);
    if (journal) Scratch::write(folder / "result.private.json", *journal);
  };
  auto files = [](const Json& names) { return dump_json(Json{{"phase", "complete"}, {"files", names}}); };
  const std::string accepted = R"({"accepted": true, "downloaded": true, "status": "done"})";
  // From lease-a only manual-h1.pdf and chrome-h2.pdf count; the .png, the upper-case .PDF, the
  // name with a folder and the number are passed over. Every other lease fails one rule:
  // downloaded false, accepted not a boolean true, bad receipt JSON, no receipt, bad journal JSON,
  // or a journal without files.
  work("lease-a", accepted,
       files(Json::array({"manual-" + h1 + ".pdf", "chrome-" + h2 + ".pdf", "evidence.png", "manual-" + h3 + ".PDF",
                          "x/manual-" + h3 + ".pdf", 5})));
  work("lease-b", R"({"accepted": true, "downloaded": false})", files(Json::array({"manual-" + h3 + ".pdf"})));
  work("lease-c", R"({"accepted": 1, "downloaded": true})", files(Json::array({"manual-" + h3 + ".pdf"})));
  work("lease-d", "{not json", files(Json::array({"manual-" + h3 + ".pdf"})));
  work("lease-e", std::nullopt, files(Json::array({"manual-" + h3 + ".pdf"})));
  work("lease-f", accepted, "{not json");
  work("lease-g", accepted, R"({"phase": "complete"})");
  EXPECT_EQ(confirmed_hashes(scratch.root), (std::set<std::string>{h1, h2}));

  // Receipts written later are seen by the next look; unreadable ones are
  // looked at again.
  ConfirmedHashes hashes(scratch.root);
  EXPECT_EQ(hashes.refresh().size(), 2u);
  work("lease-h", accepted, files(Json::array({"manual-" + h4 + ".pdf"})));
  Scratch::write(scratch.root / "spool" / "lease-f" / "result.private.json",
                 files(Json::array({"manual-" + h5 + ".pdf"})));
  hashes.refresh();
  EXPECT_TRUE(hashes.contains(h4));
  EXPECT_TRUE(hashes.contains(h5));
  EXPECT_FALSE(hashes.contains(h3));
  // A root without a spool gives an empty set rather than an error.
  EXPECT_TRUE(confirmed_hashes(scratch.root / "no-such-tenant").empty());
}

}  // namespace
}  // namespace arvendo
