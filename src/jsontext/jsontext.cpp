#include "jsontext/jsontext.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wordscan/wordscan.hpp"

namespace jsontext {
namespace {

using namespace std::string_view_literals;

enum : unsigned char {
  kPlain,    // copied as is
  kEscaped,  // ASCII with an escape of its own
  kLead,     // may begin a multi-byte UTF-8 sequence
};

constexpr bool needsEscape(unsigned c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = c >= 0x80 ? kLead : needsEscape(c) ? kEscaped : kPlain;
  }
  return t;
}();

// The escape of each ASCII byte that needs one.
struct Escape {
  unsigned char size;
  char text[7];
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 128; ++c) {
    if (!needsEscape(c)) continue;
    char shortForm = 0;
    switch (c) {
      case '"':
        shortForm = '"';
        break;
      case '\\':
        shortForm = '\\';
        break;
      case 0x08:
        shortForm = 'b';
        break;
      case 0x09:
        shortForm = 't';
        break;
      case 0x0A:
        shortForm = 'n';
        break;
      case 0x0C:
        shortForm = 'f';
        break;
      case 0x0D:
        shortForm = 'r';
        break;
      default:
        break;
    }
    if (shortForm != 0) {
      t[c] = {2, {'\\', shortForm}};
    } else {
      t[c] = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
    }
  }
  return t;
}();

constexpr bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `p[0, n)`, or 0 when the
// first byte does not begin one (a stray continuation byte, a lead byte of an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence cut
// short). `p[0]` is at least 0x80.
std::size_t validSequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && isContinuation(p[1]) ? 2 : 0;
  // The second byte's range rules out overlong forms (E0, F0), surrogates (ED)
  // and code points above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (c > 0xF4) return 0;
  const std::size_t len = c < 0xF0 ? 3 : 4;
  if (n < len || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
  if (len == 4 && !isContinuation(p[3])) return 0;
  return len;
}

// Whether none of the eight bytes of `word` needs attention: all are ASCII
// from 0x20 up and none is '"', '\\', '<', '>' or '&'. Most text is such words.
constexpr bool plainWord(std::uint64_t word) {
  using namespace wordscan;
  const std::uint64_t special = Below(word, 0x20) | (word & kHighBits) | Equal(word, '"') |
                                Equal(word, '\\') | Equal(word, '<') | Equal(word, '>') |
                                Equal(word, '&');
  return special == 0;
}

}  // namespace

namespace {

struct Written {
  char* to;              // the end of what was written
  std::size_t consumed;  // the input bytes it stood for
};

// Writes the text of the byte at `data`, which is not plain. The cursors go
// in and out by value: a cursor whose address is taken lives in memory, and
// the plain bytes' loop would then load and store it at every byte.
Written writeSpecial(char* to, const unsigned char* data, const unsigned char* end) {
  const unsigned char c = *data;
  std::string_view escape;
  std::size_t consumed = 1;
  if (kClass[c] == kEscaped) {
    escape = {kEscapes[c].text, kEscapes[c].size};
  } else {
    const std::size_t len = validSequence(data, static_cast<std::size_t>(end - data));
    if (len == 0) {
      escape = "\\ufffd"sv;
    } else if (len == 3 && c == 0xE2 && data[1] == 0x80 && (data[2] & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line in JavaScript though not in JSON.
      escape = data[2] == 0xA8 ? "\\u2028"sv : "\\u2029"sv;
      consumed = 3;
    } else {
      std::memcpy(to, data, len);
      return {to + len, len};
    }
  }
  std::memcpy(to, escape.data(), escape.size());
  return {to + escape.size(), consumed};
}

}  // namespace

char* WriteString(char* to, std::string_view s) noexcept {
  *to++ = '"';
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = data + s.size();
  // Most text is plain words: copied eight bytes at a time, unchecked byte
  // by byte. The last few bytes, and short texts, go byte by byte.
  while (end - data >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    if (plainWord(word)) {
      std::memcpy(to, data, 8);
      to += 8;
      data += 8;
    } else if (kClass[*data] == kPlain) {
      *to++ = static_cast<char>(*data++);
    } else {
      const Written w = writeSpecial(to, data, end);
      to = w.to;
      data += w.consumed;
    }
  }
  while (data < end) {
    if (kClass[*data] == kPlain) {
      *to++ = static_cast<char>(*data++);
    } else {
      const Written w = writeSpecial(to, data, end);
      to = w.to;
      data += w.consumed;
    }
  }
  *to++ = '"';
  return to;
}

}  // namespace jsontext
