// JSON text that is safe to embed in HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jsontext {

// kMaxStringGrowth bounds the text of one input byte: "\u00XX" for a control
// byte and "\ufffd" for a stray one are six bytes.
inline constexpr std::size_t kMaxStringGrowth = 6;

// WriteString writes `s` to `to` as a JSON string, quotes included, and
// gives the end of what it wrote; `to` has room for MaxStringBytes(s.size())
// bytes, so that callers frame several strings into one reserved buffer.
// Besides what JSON requires, '<', '>', '&', U+2028 and U+2029 are escaped,
// so that the text can sit inside a <script> element; each byte that does
// not begin a valid UTF-8 sequence becomes \ufffd. The result is always
// valid UTF-8 and valid JSON.
char* WriteString(char* to, std::string_view s) noexcept;

// MaxStringBytes is the most that WriteString writes for `n` input bytes.
constexpr std::size_t MaxStringBytes(std::size_t n) noexcept {
  return n * kMaxStringGrowth + 2;
}

}  // namespace jsontext
