// HTTP's own text rules, written once for the server and the Docker client:
// case-insensitive comparison of ASCII tokens, optional white space (blanks
// and tabs) and comma-separated lists.
#pragma once

#include <string_view>

namespace httpmsg {

// LowerAscii is `c` with A-Z made lower case; other bytes as they are.
constexpr char LowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// EqualsLower says whether `a` equals `lower`, a lower-case text, with
// ASCII letters compared without regard to case: "Keep-Alive" equals
// "keep-alive".
constexpr bool EqualsLower(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != lower[i]) return false;
  }
  return true;
}

// TrimOws is `s` without blanks and tabs at either end (RFC 9110's OWS).
constexpr std::string_view TrimOws(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ForEachElement calls f(element) for each non-empty element of a
// comma-separated list, each trimmed of OWS.
template <class F>
constexpr void ForEachElement(std::string_view list, F f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = TrimOws(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace httpmsg
