/*
 * Works out which proxy, if any, carries a connection to the matrix, as a proxy URL or an empty
 * string for a direct connection. matrix_proxy tries the administrator's variable first and falls
 * back to system_proxy, whose platform versions apply the rule functions here. Both rule functions
 * share the local helpers, so their lists are split, trimmed and matched case-insensitively in the
 * same way.
 */
#include "matrix/proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/environment.h"

namespace arvendo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// Every character of `separators` ends a part, and parts are trimmed and dropped when empty, so
// "a, ,b" split on ", " gives "a" and "b".
std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    std::string part = trimmed(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// '*' stands for any run of characters; case does not matter.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // `star` and `resume` remember the last '*' and where in the text it began; on a mismatch the
  // '*' absorbs one more character and matching restarts. For "*.corp" against "a.corp", '.' first
  // fails on "a", then the '*' takes "a" and the rest matches.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                         std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Anything before the last '@' is user information, not the host.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its colons: "[::1]:443" gives "::1".
  if (!rest.empty() && rest.front() == '[') return lower(rest.substr(1, rest.find(']') - 1));
  return lower(rest.substr(0, rest.find(':')));
}

std::string proxy_from_variables(const std::string& host,
                                 const std::function<std::optional<std::string>(const char*)>& variable) {
  std::string proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // The first of the four with a non-blank value wins, so a blank https_proxy falls through to
    // the next.
    if (auto value = variable(name); value && !trimmed(*value).empty()) {
      proxy = trimmed(*value);
      break;
    }
  }
  if (proxy.empty()) return proxy;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const std::optional<std::string> list = variable(name);
    if (!list) continue;
    for (std::string entry : split(*list, ", ")) {
      if (entry == "*") return {};
      entry = lower(entry);
      if (entry.front() == '.') entry.erase(0, 1);
      // The dot before `entry` is required, so "corp.example" matches "a.corp.example" and itself
      // but not "xcorp.example".
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return {};
    }
  }
  return proxy;
}

std::string proxy_from_internet_options(const std::string& host, std::string_view proxy, std::string_view bypass) {
  for (const std::string& pattern : split(bypass, "; \t")) {
    if (pattern == "<local>" ? host.find('.') == std::string::npos : wildcard_match(pattern, host)) return {};
  }
  std::string chosen;
  for (const std::string& entry : split(proxy, "; \t")) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      // An entry without a scheme is only a fallback; an "https=" entry wins at once, so
      // "http=a:80;https=b:443" gives "b:443".
      if (chosen.empty()) chosen = entry;
    } else if (lower(std::string_view(entry).substr(0, equals)) == "https") {
      return trimmed(std::string_view(entry).substr(equals + 1));
    }
  }
  return chosen;
}

std::string matrix_proxy(const std::string& url) {
  if (std::optional<std::string> explicit_setting = environment_variable("ARVENDO_MATRIX_PROXY")) {
    const std::string value = trimmed(*explicit_setting);
    // "direct", in any case, overrides the system settings; a blank value falls through to them.
    if (lower(value) == "direct") return {};
    if (!value.empty()) return value;
  }
  return system_proxy(url).value_or(std::string());
}

}  // namespace arvendo
