#pragma once
// PCRE2 with UTF and Unicode properties: \d matches any decimal digit and \w
// any letter; use [0-9] where only ASCII digits are meant. Subjects that are
// not valid UTF-8 simply do not match.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvendo {

struct RegexMatch {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // [0] is the whole match
  std::string str(size_t group = 0) const { return groups.at(group).value_or(""); }
};

class Regex {
 public:
  enum Flags : unsigned { NONE = 0, CASELESS = 1, MULTILINE = 2, DOTALL = 4 };

  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The whole subject matches.
  bool full_match(std::string_view subject) const;
  std::optional<RegexMatch> full(std::string_view subject) const;
  // First match at or after `start` (a byte offset).
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

 private:
  std::optional<RegexMatch> match(std::string_view subject, size_t start, bool anchored) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pattern compiled once on first use (thread-safe).
#define ARVENDO_STATIC_REGEX(name, pattern, ...) \
  static const ::arvendo::Regex& name() {        \
    static const ::arvendo::Regex re{pattern __VA_OPT__(, ) __VA_ARGS__}; \
    return re;                                   \
  }

}  // namespace arvendo
