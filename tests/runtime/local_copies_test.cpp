// Local copies of archived PDFs, on real files in a scratch folder.
#include "runtime/local_copies.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/fs.h"
#include "support/links.h"
#include "protocol/wire.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Opens in binary with truncation so an existing file, such as a copy planted under the copy's
// name, is fully replaced. The ASSERT ends only this helper, not the calling test.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Returns "<unreadable>" when read_file yields no value, so a missing copy fails the equality
// check with a visible marker instead of throwing.
std::string slurp(const fs::path& path) { return read_file(path).value_or("<unreadable>"); }

// Returns the text of a ProtocolError raised by the call, or "<no refusal>" when it returns. Any
// other exception type, such as fs::filesystem_error, passes through and fails the test.
template <typename Call>
std::string refusal_of(Call&& call) {
  try {
    call();
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "<no refusal>";
}

// Each test gets its own scratch root with a random hex suffix. The staged files live in
// root/spool/lease-1 and the copies go to root/copias, and both folders exist before the test body
// runs.
class LocalCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("arvendo-copies-" + random_hex(8));
    spool = root / "spool" / "lease-1";
    destination = root / "copias";
    fs::create_directories(spool);
    fs::create_directories(destination);
  }
  // Errors are ignored so cleanup never fails a test. The link row below checks that removing a
  // planted link leaves its target in place.
  void TearDown() override {
    std::error_code ignored;
    remove_tree(root, ignored);
  }
  // Returns only the name, because export_pdfs takes file names relative to the spool folder it is
  // given.
  std::string stage(const std::string& name, const std::string& bytes) {
    write_bytes(spool / name, bytes);
    return name;
  }
  // Passes the destination as UTF-8 text, with defaults of uc "12345678" and reference "2025-03",
  // the same values copy_name assumes.
  std::vector<std::string> export_to(const std::string& tenant, const std::vector<std::string>& files,
                                     const std::string& uc = "12345678", const std::string& reference = "2025-03") {
    return export_pdfs(utf8_from_path(destination), tenant, uc, reference, spool, files);
  }
  // Expected name of a copy: uc, reference and the first 12 hex digits of the SHA-256 of the
  // bytes. For the defaults this gives "12345678_2025-03_<12 hex>.pdf". The name depends only on
  // content, never on the staged name.
  static std::string copy_name(const std::string& bytes, const std::string& uc = "12345678",
                               const std::string& reference = "2025-03") {
    return uc + "_" + reference + "_" + sha256_hex(bytes).substr(0, 12) + ".pdf";
  }

  fs::path root, spool, destination;
};

// The tenant, uc, spool and file name are all invalid, yet nothing is refused or written. So an
// empty destination is settled before any of them is checked.
TEST_F(LocalCopiesTest, EmptyDestinationExportsNothingAndLooksAtNothing) {
  auto copies = export_pdfs("", "NOT-A-TENANT", "x", "", root / "missing", {"../../etc/passwd"});
  EXPECT_TRUE(copies.empty());
  EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(LocalCopiesTest, CopyIsNamedByUcReferenceAndHashInTheTenantFolder) {
  const std::string content = "%PDF-1.4 fatura de marco";
  auto name = stage("manual-" + sha256_hex(content) + ".pdf", content);

  auto copies = export_to("VORELIA", {name});
  const fs::path expected = destination / "VORELIA" / copy_name(content);
  ASSERT_EQ(copies, std::vector<std::string>{utf8_from_path(expected)});
  EXPECT_EQ(slurp(expected), content);
  EXPECT_EQ(slurp(spool / name), content);  // the staged file stays

  // Exported again (a repeated finish): the same path, still one file.
  EXPECT_EQ(export_to("VORELIA", {name}), copies);
  // A count of one shows that the repeated export left neither a second copy nor a temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination / "VORELIA"), fs::directory_iterator()), 1);

  // Another tenant gets its own folder; identical staged files map to one copy.
  auto twin = stage("chrome-" + sha256_hex(content) + ".pdf", content);
  // The result has one entry per input file, so two staged names with the same bytes return the
  // same path twice.
  auto qsd = export_to("QSD", {name, twin});
  const std::string qsd_copy = utf8_from_path(destination / "QSD" / copy_name(content));
  EXPECT_EQ(qsd, (std::vector<std::string>{qsd_copy, qsd_copy}));
  EXPECT_EQ(slurp(qsd_copy), content);
}

TEST_F(LocalCopiesTest, DifferentFileUnderTheNameIsPreservedAndStopsTheRest) {
  const std::string content = "%PDF-1.4 nova";
  auto name = stage("a.pdf", content);
  auto later = stage("b.pdf", "%PDF-1.4 outra");
  fs::create_directories(destination / "ARVENDO3");
  const fs::path taken = destination / "ARVENDO3" / copy_name(content);
  write_bytes(taken, "%PDF-1.4 um arquivo que o usuario ja tinha");

  // The refusal leaves the user's file untouched and also stops the loop. b.pdf, listed after the
  // conflict, never gets a copy.
  EXPECT_EQ(refusal_of([&] { export_to("ARVENDO3", {name, later}); }), LOCAL_DIFFERENT_FILE_EXISTS);
  EXPECT_EQ(slurp(taken), "%PDF-1.4 um arquivo que o usuario ja tinha");
  EXPECT_FALSE(fs::exists(destination / "ARVENDO3" / copy_name("%PDF-1.4 outra")));
}

// A copy cut short by a kill (its bytes a strict beginning of the PDF) and
// the temporaries a kill left are removed; the whole copy takes the name.
TEST_F(LocalCopiesTest, PartialCopyOfAnEarlierKillIsReplaced) {
  // The copy holds the first 300 bytes, a strict beginning of the content. The temporary named
  // after the copy plus ".<hex>.tmp" holds the first 100 bytes.
  const std::string content = "%PDF-1.4\n" + std::string(1000, 'z') + "\n%%EOF\n";
  auto name = stage("a.pdf", content);
  fs::create_directories(destination / "VORELIA");
  const fs::path copy = destination / "VORELIA" / copy_name(content);
  write_bytes(copy, content.substr(0, 300));
  const fs::path abandoned = copy.string() + ".0123456789abcdef.tmp";
  write_bytes(abandoned, content.substr(0, 100));
  // A .tmp file whose name does not start with the copy's name belongs to the user and must
  // survive.
  const fs::path unrelated = destination / "VORELIA" / "notas.tmp";
  write_bytes(unrelated, "do usuario");

  EXPECT_EQ(export_to("VORELIA", {name}), std::vector<std::string>{copy.string()});
  EXPECT_EQ(slurp(copy), content);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(slurp(unrelated), "do usuario");
  // Two entries remain: the full copy and notas.tmp.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination / "VORELIA"), fs::directory_iterator()), 2);
}

// A folder chosen deep in the user's documents: past 260 characters the copy
// lands there, and a temporary a kill left beside it is still found.
TEST_F(LocalCopiesTest, AFolderBeyondTwoHundredSixtyCharactersTakesTheCopy) {
  // Nested folders with accented names are appended until the native path passes 300 characters,
  // beyond the 260 the test name refers to. path_from_utf8 keeps the accents correct on each
  // platform.
  for (int level = 0; destination.native().size() <= 300; ++level)
    destination /= path_from_utf8("Cópias das faturas " + std::to_string(level));
  fs::create_directories(destination / "VORELIA");
  const std::string content = "%PDF-1.4\nlonge\n%%EOF\n";
  auto name = stage("a.pdf", content);
  const fs::path copy = destination / "VORELIA" / copy_name(content);
  // += extends the last path component without adding a separator, matching how the temporary
  // names are formed.
  const fs::path abandoned = fs::path(copy) += ".0123456789abcdef.tmp";
  write_bytes(abandoned, content.substr(0, 5));

  EXPECT_EQ(export_to("VORELIA", {name}), std::vector<std::string>{utf8_from_path(copy)});
  EXPECT_EQ(slurp(copy), content);
  EXPECT_FALSE(fs::exists(abandoned));
}

TEST_F(LocalCopiesTest, LinksAreNeverFollowedOut) {
  const std::string content = "%PDF-1.4 conteudo";
  auto name = stage("a.pdf", content);
  fs::path outside = root / "fora";
  fs::create_directories(outside);
  write_bytes(outside / "segredo.pdf", "%PDF-1.4 fora do spool");

  // Tenant folder is a link or a junction: refused, nothing written where it points.
  if (test::planted(test::make_link(outside, destination / "VORELIA"), "tenant folder is a link")) {
    EXPECT_EQ(refusal_of([&] { export_to("VORELIA", {name}); }), LOCAL_TENANT_FOLDER_IS_LINK);
    EXPECT_FALSE(fs::exists(outside / copy_name(content)));
  }
  // The link is removed before the junction row reuses the same name. The assertion checks that
  // only the link went, not the folder it names.
  std::error_code error;
  remove_tree(destination / "VORELIA", error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(fs::exists(outside / "segredo.pdf")) << "the link goes, not what it names";
  if (test::planted(test::make_junction(outside, destination / "VORELIA"), "tenant folder is a junction", true)) {
    EXPECT_EQ(refusal_of([&] { export_to("VORELIA", {name}); }), LOCAL_TENANT_FOLDER_IS_LINK);
    EXPECT_FALSE(fs::exists(outside / copy_name(content)));
  }

  // The copy's own name is a link (even a dangling one): refused.
  fs::create_directories(destination / "QSD");
  // alvo.pdf is never created, so this link dangles. The export must still refuse it and must not
  // create the file through it.
  if (test::planted(test::make_link(outside / "alvo.pdf", destination / "QSD" / copy_name(content)),
                    "copy's name is a link")) {
    EXPECT_EQ(refusal_of([&] { export_to("QSD", {name}); }), LOCAL_TARGET_IS_LINK);
    EXPECT_FALSE(fs::exists(outside / "alvo.pdf"));
  }

  // Sources that leave the work folder: by "..", by an absolute name, by a
  // link, through a junction in the middle.
  std::vector<std::string> escapes = {"../../fora/segredo.pdf", utf8_from_path(outside / "segredo.pdf")};
  if (test::planted(test::make_link(outside / "segredo.pdf", spool / "link.pdf"), "source is a link"))
    escapes.push_back("link.pdf");
  if (test::planted(test::make_junction(outside, spool / "pasta"), "junction in the source's path", true))
    escapes.push_back("pasta/segredo.pdf");
  for (const std::string& escape : escapes) {
    // Only the exception type is checked here, not the refusal text.
    EXPECT_THROW(export_to("ARVENDO3", {escape}), ProtocolError) << escape;
  }
  EXPECT_FALSE(fs::exists(destination / "ARVENDO3" / copy_name("%PDF-1.4 fora do spool")));
}

TEST_F(LocalCopiesTest, RefusalsCarryTheirTexts) {
  auto good = stage("a.pdf", "%PDF-1.4 ok");
  auto empty = stage("vazio.pdf", "");
  std::string big = "%PDF-1.7";
  // One byte over MAX_PDF_BYTES, with a valid PDF header so that size alone causes the refusal.
  big.resize(static_cast<size_t>(MAX_PDF_BYTES) + 1, 'x');
  auto too_big = stage("grande.pdf", big);
  auto html = stage("pagina.pdf", "<html></html>");
  // A plain file used as the destination in the "destination is a file" row.
  write_bytes(root / "arquivo", "x");

  struct Case {
    const char* what;
    std::string destination, tenant, uc, reference;
    std::string file;
    std::string message;
  };
  const std::string dest = utf8_from_path(destination);
  // Each row departs from a valid call in a single argument and expects the text of that one
  // check.
  const std::vector<Case> cases = {
      {"tenant", dest, "OUTRO", "12345678", "2025-03", good, LOCAL_TENANT_INVALID},
      {"uc of 21 digits", dest, "VORELIA", std::string(21, '1'), "2025-03", good, LOCAL_BILL_INVALID},
      {"uc with a letter", dest, "VORELIA", "1234567a", "2025-03", good, LOCAL_BILL_INVALID},
      {"empty reference", dest, "VORELIA", "12345678", "", good, LOCAL_BILL_INVALID},
      {"reference with a slash", dest, "VORELIA", "12345678", "2025/03", good, LOCAL_BILL_INVALID},
      {"relative destination", "copias", "VORELIA", "12345678", "2025-03", good, LOCAL_FOLDER_UNAVAILABLE},
      {"missing destination", utf8_from_path(root / "nada"), "VORELIA", "12345678", "2025-03", good,
       LOCAL_FOLDER_UNAVAILABLE},
      {"destination is a file", utf8_from_path(root / "arquivo"), "VORELIA", "12345678", "2025-03", good,
       LOCAL_FOLDER_UNAVAILABLE},
      {"empty PDF", dest, "VORELIA", "12345678", "2025-03", empty, LOCAL_PDF_SIZE_INVALID},
      {"25 MiB and one byte", dest, "VORELIA", "12345678", "2025-03", too_big, LOCAL_PDF_SIZE_INVALID},
      {"not a PDF", dest, "VORELIA", "12345678", "2025-03", html, LOCAL_NOT_PDF},
  };
  // export_pdfs is called directly so the destination text can be relative or point at a missing
  // path.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] { export_pdfs(c.destination, c.tenant, c.uc, c.reference, spool, {c.file}); }),
              c.message)
        << c.what;
  }
  // None of the refused rows left a copy of the valid file behind.
  EXPECT_FALSE(fs::exists(destination / "VORELIA" / copy_name("%PDF-1.4 ok")));
}

// Together with the "+1" row above, this shows the size limit includes MAX_PDF_BYTES itself.
TEST_F(LocalCopiesTest, ExactlyTwentyFiveMebibytesIsCopied) {
  std::string exact = "%PDF-1.7";
  exact.resize(static_cast<size_t>(MAX_PDF_BYTES), 'x');
  auto name = stage("exata.pdf", exact);
  auto copies = export_to("VORELIA", {name});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fs::file_size(copies[0]), static_cast<uintmax_t>(MAX_PDF_BYTES));
}

TEST_F(LocalCopiesTest, FileSystemFailuresPassUnchanged) {
  auto name = stage("a.pdf", "%PDF-1.4 ok");
  // A regular file sits where the tenant folder should be.
  write_bytes(destination / "VORELIA", "um arquivo no lugar da pasta");
  EXPECT_THROW(export_to("VORELIA", {name}), fs::filesystem_error);
  // The staged file does not exist. Both failures surface as fs::filesystem_error rather than as a
  // ProtocolError refusal.
  EXPECT_THROW(export_to("QSD", {"sumiu.pdf"}), fs::filesystem_error);
}

}  // namespace
}  // namespace arvendo
