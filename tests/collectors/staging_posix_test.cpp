// Staging on Linux only: a named pipe is a special file that Windows folders
// cannot hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "collectors/staging.h"
#include "common/crypto.h"
#include "common/errors.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

TEST(StagingOnLinux, RefusesANamedPipeWithoutBlocking) {
  fs::path root = fs::temp_directory_path() / ("arvendo-staging-" + random_hex(8));
  fs::create_directories(root / "work");
  ASSERT_EQ(::mkfifo((root / "fila.pdf").c_str(), 0600), 0);
  std::string refusal = "<no refusal>";
  try {
    stage_selected_pdf(root / "fila.pdf", root / "work", METHOD_USER_SELECTED_PDF);
  } catch (const ProtocolError& error) {
    refusal = error.what();
  }
  EXPECT_EQ(refusal, PDF_NOT_COMPLETE);
  EXPECT_TRUE(fs::is_empty(root / "work"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace arvendo
