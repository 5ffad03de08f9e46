#pragma once
// Every reason a test (or one row of a table) does not run on Windows, in one
// place: what only the Linux stand-ins have (skipped on every Windows), and
// what Wine does not emulate (skipped under Wine only: a real Windows runs
// them). tests/wine-skips.cmake names the few whole tests that cannot even
// start under Wine and points here where the gap is the same. A test starts
// with
//
//   if (auto why = windows_skip(WindowsSkip::secret_store_key_folder)) GTEST_SKIP() << *why;
//
// and a row of a table that needs a link is left out through support/links.h.
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/system_info.h"

namespace arvendo::test {

// True when this Windows program runs under Wine (always false elsewhere).
inline bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

enum class WindowsSkip {
  // Linux only (skipped on every Windows).
  //
  // The Linux secret store keeps its key in a folder that a test can make
  // unusable; DPAPI has no such folder.
  secret_store_key_folder,
  // Owner-only permission bits: Windows folders under the user's profile are
  // private by their ACL, which has no mode bits to compare.
  posix_permissions,
  // Shell scripts standing in for Chrome or PowerShell, which a Windows
  // program cannot run.
  shell_script_stand_ins,
  // A real headless Chromium driven to a PDF (the browser tests' subject):
  // the Windows build has no browser to drive under Wine.
  real_browser,
  // This very program seen at its installed place through links to itself:
  // not yet written for Windows.
  links_to_this_program,

  // What Wine does not emulate (skipped under Wine only).
  //
  // Symbolic links: Wine's CreateSymbolicLinkW (Wine 8) reports success and
  // makes nothing, and a Unix link made behind its back is never reported as
  // a reparse point (it passes for the file it names), so a test of refusing
  // one would prove nothing. test::make_link refuses under Wine.
  symbolic_links,
  // Directory junctions: Wine (8) fails FSCTL_SET_REPARSE_POINT with
  // ERROR_NOT_SUPPORTED, mount points included, so test::make_junction
  // cannot make one.
  junctions,
  // Not Wine: a Windows account without the symbolic-link privilege or
  // developer mode (make_link fails with ERROR_PRIVILEGE_NOT_HELD).
  link_privilege,
  // Reparse points of any kind, made by hand in a platform test.
  reparse_points,
  // A DACL set on a file or folder: Wine accepts it but does not keep it.
  file_dacls,
  // DPAPI bound to the user: Wine uses one fixed key for every user and prefix.
  dpapi_user_binding,
  // A file that another handle holds open, replaced (even with delete
  // sharing), and the POSIX-semantics rename.
  replace_open_file,
  // Sharing modes: Wine lets a file that another handle holds open be
  // replaced or read in ways Windows refuses.
  sharing_modes,
  // Wine hands a windowed program its parent's console by itself.
  inherited_console,
  // Wine's Schannel accepts a server certificate of an unknown authority (it
  // leaves the check against the Windows store to Windows).
  schannel_trust,
  // Time limits of 1 s per request, or heartbeats every 100 ms, that a TLS
  // handshake under Wine overruns on a loaded machine.
  tls_handshake_time,
};

// The reason, worded once; `windows_skip` says whether it applies here.
inline const char* windows_skip_reason(WindowsSkip which) {
  switch (which) {
    case WindowsSkip::secret_store_key_folder:
      return "Linux only: DPAPI has no key folder to make unusable";
    case WindowsSkip::shell_script_stand_ins:
      return "Linux only: a shell script stands in for the program the agent starts";
    case WindowsSkip::posix_permissions:
      return "Linux only: Windows has no permission bits (the profile's ACL keeps the folder private)";
    case WindowsSkip::real_browser:
      return "Linux only: drives a real headless Chromium, which the Windows build has none of";
    case WindowsSkip::links_to_this_program:
      return "Linux only: this program is placed at its installed folder through links to itself";
    case WindowsSkip::symbolic_links:
      return "Wine makes no symbolic link it reports as one (a real Windows runs this)";
    case WindowsSkip::junctions:
      return "Wine does not support FSCTL_SET_REPARSE_POINT, so no junction can be made (a real Windows runs this)";
    case WindowsSkip::link_privilege:
      return "this Windows account may not make symbolic links (no privilege, no developer mode)";
    case WindowsSkip::reparse_points:
      return "Wine neither makes reparse points (FSCTL_SET_REPARSE_POINT is not supported) nor reports them";
    case WindowsSkip::file_dacls:
      return "Wine accepts a DACL but does not keep it on this file system";
    case WindowsSkip::dpapi_user_binding:
      return "Wine's DPAPI uses one fixed key for every user and prefix";
    case WindowsSkip::replace_open_file:
      return "Wine cannot replace a file that is open, even with delete sharing, and lacks the POSIX rename";
    case WindowsSkip::sharing_modes:
      return "Wine lets a file another handle holds open be replaced or read where Windows refuses (sharing modes)";
    case WindowsSkip::inherited_console:
      return "Wine hands a windowed program its parent's console by itself";
    case WindowsSkip::schannel_trust:
      return "Wine's Schannel accepts a certificate of an unknown authority (a real Windows refuses it)";
    case WindowsSkip::tls_handshake_time:
      return "a TLS handshake under Wine overruns time limits of a second on a loaded machine";
  }
  return "";
}

// The reason to skip on this system, or nothing when the test runs here.
inline std::optional<std::string> windows_skip(WindowsSkip which) {
  switch (which) {
    case WindowsSkip::secret_store_key_folder:
    case WindowsSkip::posix_permissions:
    case WindowsSkip::shell_script_stand_ins:
    case WindowsSkip::real_browser:
    case WindowsSkip::links_to_this_program:
      if (system_name() != "Windows") return std::nullopt;
      break;
    case WindowsSkip::link_privilege:
      return std::nullopt;  // known only from a failed link: see support/links.h
    default:
      if (!under_wine()) return std::nullopt;
      break;
  }
  return windows_skip_reason(which);
}

}  // namespace arvendo::test
