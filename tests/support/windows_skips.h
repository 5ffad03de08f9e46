#pragma once
// The tests that the Windows build skips, named in one place with the reason:
// what only the Linux stand-ins have, and what Wine does not emulate (those
// run on a real Windows). A test starts with
//
//   if (auto why = windows_skip(WindowsSkip::secret_store_key_folder)) GTEST_SKIP() << *why;
#include <optional>
#include <string>

#include "platform/system_info.h"

namespace arvendo::test {

enum class WindowsSkip {
  // The Linux secret store keeps its key in a folder that a test can make
  // unusable; DPAPI has no such folder.
  secret_store_key_folder,
  // Owner-only permission bits: Windows folders under the user's profile are
  // private by their ACL, which has no mode bits to compare.
  posix_permissions,
  // Shell scripts standing in for Chrome or PowerShell, which a Windows
  // program cannot run.
  shell_script_stand_ins,
  // A symbolic link the test plants: the C++ library of the Windows build
  // (mingw-w64) makes none, and Wine could not keep one anyway.
  symbolic_links,
  // A real headless Chromium driven to a PDF (the browser tests' subject):
  // the Windows build has no browser to drive under Wine.
  real_browser,
};

inline std::optional<std::string> windows_skip(WindowsSkip which) {
  if (system_name() != "Windows") return std::nullopt;
  switch (which) {
    case WindowsSkip::secret_store_key_folder:
      return "Linux only: DPAPI has no key folder to make unusable";
    case WindowsSkip::shell_script_stand_ins:
      return "Linux only: a shell script stands in for the program the agent starts";
    case WindowsSkip::posix_permissions:
      return "Linux only: Windows has no permission bits (the profile's ACL keeps the folder private)";
    case WindowsSkip::symbolic_links:
      return "Linux only: the Windows build's C++ library makes no symbolic links";
    case WindowsSkip::real_browser:
      return "Linux only: drives a real headless Chromium, which the Windows build has none of";
  }
  return std::nullopt;
}

}  // namespace arvendo::test
