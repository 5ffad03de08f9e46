// A kill at any point of an installation leaves either no version folder or
// the complete, proven tree, and the next attempt completes.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/process.h"
#include "release_fixture.h"
#include "support/matrix_sim.h"
#include "updates/install.h"
#include "zip_writer.h"

using namespace arvendo;
using namespace arvendo::testing;
namespace fs = std::filesystem;

namespace {

// The driver's exit status when it ends itself at the checkpoint.
constexpr int KILLED = 137;

TEST(InstallKill, EveryPointLeavesTheOldStateOrTheWholeNewVersion) {
  test::MatrixSim sim;
  sim.use_as_matrix();
  TempDir dir;
  const fs::path root = dir.path() / "Arvendo";

  // Several pieces and several entries, so that there is a "middle" of each.
  ZipWriter zip;
  std::map<std::string, std::string> files;
  files["Arvendo/Arvendo.exe"] = random_bytes(3 * 1048576);
  for (int i = 0; i < 5; ++i) files["Arvendo/lib/part" + std::to_string(i)] = random_bytes(100000);
  zip.add(zip_folder("Arvendo/"));
  for (const auto& [name, data] : files) zip.add(zip_file(name, data));
  const std::string package = zip.bytes();
  sim.put_release_package("Arvendo-0.2.21.zip", package);
  const std::vector<std::string> base{UPDATE_INSTALL_DRIVER, utf8_from_path(root),
                                      "/oauth/local-agent/releases/Arvendo-0.2.21.zip", sha256_hex(package),
                                      std::to_string(package.size())};

  auto check_state = [&](const std::string& where) {
    SCOPED_TRACE(where);
    const fs::path target = root / "versions/0.2.21";
    if (!fs::exists(target)) return false;
    size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target))
      if (entry.is_regular_file()) ++found;
    EXPECT_EQ(found, files.size());
    for (const auto& [name, data] : files) EXPECT_EQ(read_file(root / "versions/0.2.21" / name), data) << name;
    return true;
  };

  bool installed_seen = false;
  for (const char* point : {"piece", "verified", "entry", "staged", "installed"}) {
    for (int count = 0;; ++count) {
      std::vector<std::string> args = base;
      args.push_back(point);
      args.push_back(std::to_string(count));
      ProcessResult run = run_and_capture(args, {}, std::chrono::seconds(120));
      ASSERT_FALSE(run.timed_out);
      const bool killed = run.exit_code == KILLED;
      installed_seen |= check_state(std::string(point) + " #" + std::to_string(count));
      if (fs::exists(root / "versions/0.2.21")) {
        // Installed: further points of a fresh installation do not come again.
        fs::remove_all(root / "versions");
      }
      if (!killed) {
        EXPECT_EQ(run.exit_code, 0) << run.output;
        break;
      }
    }
  }
  EXPECT_TRUE(installed_seen);

  // After a kill in the middle, the next attempt completes and tidies up.
  std::vector<std::string> args = base;
  args.push_back("entry");
  args.push_back("2");
  ASSERT_EQ(run_and_capture(args, {}, std::chrono::seconds(120)).exit_code, KILLED);
  EXPECT_FALSE(fs::is_empty(root / "updates/0.2.21"));  // the killed attempt's folder
  ProcessResult last = run_and_capture(base, {}, std::chrono::seconds(120));
  EXPECT_EQ(last.exit_code, 0) << last.output;
  EXPECT_TRUE(check_state("after"));
  EXPECT_TRUE(fs::is_empty(root / "updates/0.2.21"));
}

}  // namespace
