// What a file name says: the UC key, the month in each written form, and the
// names the scan reads (the table of names the import is built for).
#include <gtest/gtest.h>

#include "common/errors.h"
#include "folder_import/folder_import.h"
#include "import_folder.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

TEST(FolderImportNames, UcKeyIgnoresBlanksAndLeadingZeros) {
  // Blanks around the key and leading zeros are dropped, while zeros after the first other digit
  // stay, as "1020" shows.
  EXPECT_EQ(uc_key(" 00012345678 "), "12345678");
  EXPECT_EQ(uc_key("12345678"), "12345678");
  EXPECT_EQ(uc_key("1020"), "1020");
  // A Json number or a Json string gives the same key, and a null Json gives an empty key.
  EXPECT_EQ(uc_key(Json(12345678)), "12345678");
  EXPECT_EQ(uc_key(Json("0012345678")), "12345678");
  EXPECT_EQ(uc_key(Json()), "");
}

TEST(FolderImportNames, ReferenceOfAName) {
  struct Case {
    const char* name;
    const char* reference;
  };
  // A month can be written as a three-letter name, as YYYY-MM, or as M.YYYY or MM-YYYY, with
  // separators on both sides. An underscore or a touching digit makes it not count. A name with no
  // month, or with only a malformed one, gives an empty reference.
  for (const Case& c : std::vector<Case>{
           {"UC 00012345678 JAN 2025", "2025-01"},
           {"uc-12345678_2025-01", "2025-01"},
           {"12345678 01.2025", "2025-01"},
           {"12345678 1.2025", "2025-01"},
           {"12345678 10-2025", "2025-10"},
           {"12345678 fev 2025", "2025-02"},  // any letter case
           {"12345678 DEZ.-2025", "2025-12"},
           {"12345678 JAN 2025 2025-01 01.2025", "2025-01"},  // one month, three ways
           {"12345678_JAN_2025", ""},                         // the underscore before JAN
           {"12345678 JAN 2025_x", ""},                       // the underscore after the year
           {"12345678 JAN2025", ""},
           {"12345678 2025-13", ""},
           {"12345678 12025-01", ""},   // touching another digit
           {"12345678 2025-011", ""},
           {"12345678 13-2025", ""},
           {"12345678 1999-01", ""},
           {"12345678", ""},
       }) {
    EXPECT_EQ(filename_reference(c.name), c.reference) << c.name;
  }
  // Two different months in one name are not an empty result but a ProtocolError carrying
  // DETAIL_REFERENCES_DIFFER.
  for (const char* name : {"12345678 2025-01 FEV 2025", "12345678 2025-01 2025-02", "12345678 3.2025 MAR 2024"}) {
    try {
      filename_reference(name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), DETAIL_REFERENCES_DIFFER) << name;
    }
  }
}

TEST(FolderImportNames, ReferenceChoice) {
  // Only exactly YYYY-MM with a year from 2000 to 2099 and a month from 01 to 12 passes; padding,
  // a missing dash or one-digit months fail.
  for (const char* good : {"2025-01", "2000-12", "2099-10"}) EXPECT_TRUE(is_reference(good)) << good;
  for (const char* bad : {"2025-1", "2025-13", "2025-00", "1999-01", "2100-01", "2025-01 ", "202501", ""})
    EXPECT_FALSE(is_reference(bad)) << bad;
}

// The names of the table, scanned as real files with PDF content.
TEST(FolderImportNames, WhatTheScanReadsFromEachName) {
  test::Scratch scratch("names");
  struct Case {
    const char* stem;
    const char* uc;
    const char* reference;
    std::string_view state;
    const char* detail;
  };
  // The UC must start the name and have 8 to 15 digits: 7 and 16 digits are ignored, and 15 is
  // kept. The scan keeps the UC as written, leading zeros included, unlike uc_key. A name whose
  // months differ is ignored here rather than thrown, and an underscore-joined month just leaves
  // the reference empty.
  const std::vector<Case> cases = {
      {"UC 00012345678 JAN 2025", "00012345678", "2025-01", STATE_CANDIDATE, ""},
      {"uc-12345678_2025-01", "12345678", "2025-01", STATE_CANDIDATE, ""},
      {"12345678 01.2025", "12345678", "2025-01", STATE_CANDIDATE, ""},
      {"12345678_JAN_2025", "12345678", "", STATE_CANDIDATE, ""},
      {"12345678 2025-01 FEV 2025", "12345678", "", STATE_IGNORED, DETAIL_REFERENCES_DIFFER},
      {"1234567", "", "", STATE_IGNORED, DETAIL_NAME_WITHOUT_UC},
      {"1234567890123456", "", "", STATE_IGNORED, DETAIL_NAME_WITHOUT_UC},
      {"12345678abc", "", "", STATE_IGNORED, DETAIL_NAME_WITHOUT_UC},
      {"123456789012345", "123456789012345", "", STATE_CANDIDATE, ""},
      {"UC_-12345678(2)", "12345678", "", STATE_CANDIDATE, ""},
      {"12345678.fatura", "12345678", "", STATE_CANDIDATE, ""},
      {"fatura 12345678", "", "", STATE_IGNORED, DETAIL_NAME_WITHOUT_UC},
  };
  // Each file's content carries its index, so no two digests match and no case turns into a
  // duplicate.
  for (size_t i = 0; i < cases.size(); ++i)
    scratch.write(scratch.root / (std::string(cases[i].stem) + ".pdf"), "%PDF-1.4\n% case " + std::to_string(i));
  ImportItems items = scan_folder(scratch.root);
  // Ignored names still give an item, so there is one item per file.
  ASSERT_EQ(items.size(), cases.size());
  for (const Case& c : cases) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const ImportItem& item) { return item.path.stem() == c.stem; });
    ASSERT_NE(it, items.end()) << c.stem;
    EXPECT_EQ(it->uc, c.uc) << c.stem;
    EXPECT_EQ(it->reference, c.reference) << c.stem;
    EXPECT_EQ(it->state, c.state) << c.stem;
    EXPECT_EQ(it->detail, c.detail) << c.stem;
    // Only candidates get a digest.
    EXPECT_EQ(it->sha256.empty(), c.state != STATE_CANDIDATE) << c.stem;
  }
}

}  // namespace
}  // namespace arvendo
