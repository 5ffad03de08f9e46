/*
 * Tests where data_root, bridge_root and chrome_path look, driven only by environment variables.
 * data_root is expected to append "Arvendo" to LOCALAPPDATA and to create that folder on each
 * call. On Linux it falls back to XDG_DATA_HOME and then HOME/.local/share. Every test redirects
 * variables with ScopedEnv, which restores the previous value or absence on destruction, so tests
 * do not leak settings into one another. Paths cross the environment as UTF-8 through
 * utf8_from_path and path_from_utf8.
 */
#include <gtest/gtest.h>

#include "arvendo/build_config.h"
#include "base/utf.h"
#include "platform/paths.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using testing_support::ScopedEnv;

// LOCALAPPDATA is UTF-8 at the seam, whatever the system's code page.
TEST(Paths, DataRootUnderAUserFolderWithAccents) {
  testing_support::ScratchFolder folder;
  // path_from_utf8 turns the escaped UTF-8 bytes into path components, so the test does not depend
  // on the source or system encoding.
  const fs::path local = folder.path() / path_from_utf8("Usu\xc3\xa1rios") / path_from_utf8("Jos\xc3\xa9") / "AppData";
  ScopedEnv variable("LOCALAPPDATA", utf8_from_path(local));
  fs::path root = data_root();
  EXPECT_EQ(root, local / "Arvendo");
  // data_root does more than name the folder: it must exist afterwards.
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(Paths, DataRootFollowsLocalAppDataAndIsCreated) {
  testing_support::ScratchFolder folder;
  ScopedEnv local("LOCALAPPDATA", utf8_from_path(folder / "deep" / "local"));
  fs::path root = data_root();
  EXPECT_EQ(root, folder / "deep" / "local" / "Arvendo");
  EXPECT_TRUE(fs::is_directory(root));
  // bridge_root is a fixed subfolder of whatever data_root returns.
  EXPECT_EQ(bridge_root(), root / "chrome-bridge");
  EXPECT_FALSE(fs::exists(bridge_root())) << "bridge_root names the folder without creating it";
  // Removing the root shows that data_root creates it again rather than remembering an earlier
  // result.
  fs::remove_all(root);
  EXPECT_TRUE(fs::is_directory(data_root())) << "created again on every call";
}

#ifndef _WIN32
// Linux only: Windows always has LOCALAPPDATA; Linux falls back to XDG.
TEST(Paths, LinuxFallsBackToTheXdgDataFolder) {
  testing_support::ScratchFolder folder;
  // Unsetting LOCALAPPDATA forces the fallback even if the test runner's environment defines it.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  {
    // The inner scope restores XDG_DATA_HOME before the outer ScopedEnv below unsets it.
    ScopedEnv xdg("XDG_DATA_HOME", utf8_from_path(folder / "xdg"));
    EXPECT_EQ(data_root(), folder / "xdg" / "Arvendo");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", utf8_from_path(folder / "home"));
  // With neither LOCALAPPDATA nor XDG_DATA_HOME set, the folder is built under HOME.
  EXPECT_EQ(data_root(), folder / "home" / ".local" / "share" / "Arvendo");
}
#endif

TEST(Paths, ChromeOverrideNamesAnExistingFile) {
  // DEV_OVERRIDES is a build-time flag; when it is off, ARVENDO_CHROME is not read and there is
  // nothing to test.
  if (!build::DEV_OVERRIDES) GTEST_SKIP() << "release builds ignore ARVENDO_CHROME";
  testing_support::ScratchFolder folder;
  auto chrome = folder.path() / path_from_utf8("my chr\xc3\xb4me.exe");
  // An empty file is enough, because the override is only required to name an existing file.
  testing_support::write_all(chrome, "");
  {
    ScopedEnv chosen("ARVENDO_CHROME", utf8_from_path(chrome));
    EXPECT_EQ(chrome_path(), chrome);
  }
  ScopedEnv chosen("ARVENDO_CHROME", utf8_from_path(folder / "missing.exe"));
  // An override naming a file that does not exist yields nullopt.
  EXPECT_EQ(chrome_path(), std::nullopt);
}

#ifdef _WIN32
// Windows only: the Linux side looks at the fixed Linux install paths.
TEST(Paths, WindowsChromeIsTheFirstExistingInstall) {
  testing_support::ScratchFolder folder;
  ScopedEnv no_override("ARVENDO_CHROME", std::nullopt);
  // install builds the standard install layout under a fake base folder and returns the path of
  // the executable in it.
  auto install = [&](const std::string& name) {
    fs::path base = folder / name;
    fs::create_directories(base / "Google" / "Chrome" / "Application");
    testing_support::write_all(base / "Google" / "Chrome" / "Application" / "chrome.exe", "");
    return base / "Google" / "Chrome" / "Application" / "chrome.exe";
  };
  // This base exists but holds no executable, so the search must pass over it.
  fs::create_directories(folder / "pf");  // no Chrome here
  fs::path x86 = install("pf86");
  fs::path local = install("local");
  ScopedEnv pf("PROGRAMFILES", utf8_from_path(folder / "pf"));
  ScopedEnv pf86("PROGRAMFILES(X86)", utf8_from_path(folder / "pf86"));
  ScopedEnv lad("LOCALAPPDATA", utf8_from_path(folder / "local"));
  // With pf empty, PROGRAMFILES(X86) is chosen over LOCALAPPDATA, which also has an install.
  EXPECT_EQ(chrome_path(), x86);
  {
    ScopedEnv unset("PROGRAMFILES(X86)", std::nullopt);
    // Without the x86 variable, the LOCALAPPDATA install is next in line.
    EXPECT_EQ(chrome_path(), local);
  }
  fs::path pf_chrome = install("pf");
  // Once PROGRAMFILES has an install, it wins over the other two.
  EXPECT_EQ(chrome_path(), pf_chrome);
  ScopedEnv unset1("PROGRAMFILES", std::nullopt);
  ScopedEnv unset2("PROGRAMFILES(X86)", std::nullopt);
  ScopedEnv unset3("LOCALAPPDATA", std::nullopt);
  // With all three variables unset, there is no candidate and the result is nullopt.
  EXPECT_EQ(chrome_path(), std::nullopt);
}
#endif
