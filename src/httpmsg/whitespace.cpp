#include "httpmsg/whitespace.hpp"

#include <cstddef>

namespace httpmsg {
namespace {

// Every white-space character is encoded in at most three bytes.
constexpr std::size_t kMaxWhiteSpaceBytes = 3;

// The code point of `s` whole when it is one well-formed UTF-8 sequence of
// at most three bytes, else a value that is no white space.
char32_t decodeWhole(std::string_view s) {
  constexpr char32_t kNone = 0xFFFD;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  switch (s.size()) {
    case 1:
      return byte(0) < 0x80 ? byte(0) : kNone;
    case 2:
      if (byte(0) < 0xC2 || byte(0) > 0xDF || !continuation(1)) return kNone;
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: {
      if (byte(0) < 0xE0 || byte(0) > 0xEF || !continuation(1) || !continuation(2)) return kNone;
      char32_t cp =
          (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
      // Overlong forms and surrogates are no characters.
      return cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) ? kNone : cp;
    }
    default:
      return kNone;
  }
}

// The length of the sequence that `s` starts with, from its first byte.
std::size_t leadLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  return 0;  // a continuation byte, a four-byte lead, or no lead at all
}

}  // namespace

bool IsWhiteSpace(char32_t c) noexcept {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimWhiteSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    std::size_t len = leadLength(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size() || !IsWhiteSpace(decodeWhole(s.substr(0, len)))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last sequence starts at the last byte that is no continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < kMaxWhiteSpaceBytes &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!IsWhiteSpace(decodeWhole(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace httpmsg
