#pragma once
// Links and junctions in tables of test cases: a row that needs one where
// this system cannot make it is left out alone, with its reason, and every
// other row runs:
//
//   if (test::planted(test::make_link(target, link), "link to a PDF")) cases.push_back(...);
//   if (auto why = test::link_skip(test::make_link(target, link))) GTEST_SKIP() << *why;
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "support/make_links.h"
#include "support/windows_skips.h"

namespace arvendo::test {

// Why a link or junction (`made`: what make_link or make_junction returned)
// could not be made here, or nothing when it was. A failure that is no known
// limit of this system fails the test, and the caller skips all the same.
inline std::optional<std::string> link_skip(const std::error_code& made, bool junction = false) {
  if (!made) return std::nullopt;
#ifdef _WIN32
  if (auto why = windows_skip(junction ? WindowsSkip::junctions : WindowsSkip::symbolic_links)) return why;
  if (made == std::error_code(ERROR_PRIVILEGE_NOT_HELD, std::system_category()))
    return std::string(windows_skip_reason(WindowsSkip::link_privilege));
#endif
  ADD_FAILURE() << "the " << (junction ? "junction" : "link") << " cannot be made: " << made.message();
  return "the " + std::string(junction ? "junction" : "link") + " cannot be made: " + made.message();
}

// For one row of a table: true when its link (or junction) was made; false
// when it could not be, after saying which row is left out and why.
inline bool planted(const std::error_code& made, const std::string& row, bool junction = false) {
  const std::optional<std::string> why = link_skip(made, junction);
  if (!why) return true;
  std::cout << "[ LEFT OUT ] " << row << ": " << *why << '\n';
  return false;
}

}  // namespace arvendo::test
