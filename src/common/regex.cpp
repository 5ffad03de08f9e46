// Wraps PCRE2 with 8-bit code units behind Regex. The constructor compiles the pattern with UTF
// and Unicode properties and tries JIT. Every query goes through match, which runs one PCRE2 match
// and copies the offsets and groups into a RegexMatch. full_match and full anchor at both ends,
// search and contains scan from an offset, and find_all repeats unanchored matches, stepping past
// empty ones.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace arvendo {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // PCRE2_MATCH_INVALID_UTF allows subjects to be matched without first checking their UTF-8. Each
  // flag bit maps onto one PCRE2 option.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & CASELESS) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    // The message pairs the byte offset where compilation stopped with PCRE2's own text.
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<char*>(buffer));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional speed-up; failure is harmless
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t start, bool anchored) const {
  if (start > subject.size()) return std::nullopt;
  // Match data is allocated per call and freed by the unique_ptr, so a match writes nothing into
  // the object's own state.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  // PCRE2_ANCHORED together with PCRE2_ENDANCHORED makes the match run from start to the subject's
  // end.
  uint32_t options = anchored ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, data.get(), nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a subject that is not valid UTF-8
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  RegexMatch result;
  result.start = ovector[0];
  result.end = ovector[1];
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // groups gets the capture count plus one entries, with unset groups as nullopt: "(a)|(b)" on "b"
  // gives ["b", nullopt, "b"].
  for (uint32_t i = 0; i <= groups && i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      result.groups.emplace_back(std::nullopt);
    } else {
      result.groups.emplace_back(std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    }
  }
  for (uint32_t i = pairs; i <= groups; ++i) result.groups.emplace_back(std::nullopt);
  return result;
}

bool Regex::full_match(std::string_view subject) const { return match(subject, 0, true).has_value(); }
std::optional<RegexMatch> Regex::full(std::string_view subject) const { return match(subject, 0, true); }
std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  return match(subject, start, false);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> all;
  size_t position = 0;
  while (position <= subject.size()) {
    auto found = match(subject, position, false);
    if (!found) break;
    size_t next = found->end;
    // Continuation bytes have the form 10xxxxxx. For example, "x*" on "é" (C3 A9) matches empty at
    // 0, steps to 2, and matches empty again at 2. Position then becomes 3, which ends the loop.
    if (found->end == found->start) {
      // Empty match: step over one whole UTF-8 character.
      next = found->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    all.push_back(std::move(*found));
    position = next;
  }
  return all;
}

}  // namespace arvendo
