#include <gtest/gtest.h>

#include "arvendo/build_config.h"
#include "platform/paths.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using testing_support::ScopedEnv;

TEST(Paths, DataRootFollowsLocalAppDataAndIsCreated) {
  testing_support::ScratchFolder folder;
  ScopedEnv local("LOCALAPPDATA", (folder / "deep" / "local").string());
  fs::path root = data_root();
  EXPECT_EQ(root, folder / "deep" / "local" / "Arvendo");
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(bridge_root(), root / "chrome-bridge");
  EXPECT_FALSE(fs::exists(bridge_root())) << "bridge_root names the folder without creating it";
  fs::remove_all(root);
  EXPECT_TRUE(fs::is_directory(data_root())) << "created again on every call";
}

#ifndef _WIN32
// Linux only: Windows always has LOCALAPPDATA; Linux falls back to XDG.
TEST(Paths, LinuxFallsBackToTheXdgDataFolder) {
  testing_support::ScratchFolder folder;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (folder / "xdg").string());
    EXPECT_EQ(data_root(), folder / "xdg" / "Arvendo");
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", (folder / "home").string());
  EXPECT_EQ(data_root(), folder / "home" / ".local" / "share" / "Arvendo");
}
#endif

TEST(Paths, ChromeOverrideNamesAnExistingFile) {
  if (!build::DEV_OVERRIDES) GTEST_SKIP() << "release builds ignore ARVENDO_CHROME";
  testing_support::ScratchFolder folder;
  auto chrome = folder / "my chrome.exe";
  testing_support::write_all(chrome, "");
  {
    ScopedEnv chosen("ARVENDO_CHROME", chrome.string());
    EXPECT_EQ(chrome_path(), chrome);
  }
  ScopedEnv chosen("ARVENDO_CHROME", (folder / "missing.exe").string());
  EXPECT_EQ(chrome_path(), std::nullopt);
}

#ifdef _WIN32
// Windows only: the Linux side looks at the fixed Linux install paths.
TEST(Paths, WindowsChromeIsTheFirstExistingInstall) {
  testing_support::ScratchFolder folder;
  ScopedEnv no_override("ARVENDO_CHROME", std::nullopt);
  auto install = [&](const std::string& name) {
    fs::path base = folder / name;
    fs::create_directories(base / "Google" / "Chrome" / "Application");
    testing_support::write_all(base / "Google" / "Chrome" / "Application" / "chrome.exe", "");
    return base / "Google" / "Chrome" / "Application" / "chrome.exe";
  };
  fs::create_directories(folder / "pf");  // no Chrome here
  fs::path x86 = install("pf86");
  fs::path local = install("local");
  ScopedEnv pf("PROGRAMFILES", (folder / "pf").string());
  ScopedEnv pf86("PROGRAMFILES(X86)", (folder / "pf86").string());
  ScopedEnv lad("LOCALAPPDATA", (folder / "local").string());
  EXPECT_EQ(chrome_path(), x86);
  {
    ScopedEnv unset("PROGRAMFILES(X86)", std::nullopt);
    EXPECT_EQ(chrome_path(), local);
  }
  fs::path pf_chrome = install("pf");
  EXPECT_EQ(chrome_path(), pf_chrome);
  ScopedEnv unset1("PROGRAMFILES", std::nullopt);
  ScopedEnv unset2("PROGRAMFILES(X86)", std::nullopt);
  ScopedEnv unset3("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(chrome_path(), std::nullopt);
}
#endif
