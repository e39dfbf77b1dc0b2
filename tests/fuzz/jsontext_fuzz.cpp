// The JSON string encoder's output always parses, and valid UTF-8 round-trips.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jsontext/jsontext.hpp"
#include "jsontext/testing.hpp"

namespace {
// Decides which inputs must round-trip. min is the smallest code point that needs the sequence's
// length, so the overlong E0 80 80, which decodes to 0, is refused.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid; the check also keeps the loop below
    // from reading past it.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // ED A0 80, for example, decodes to the surrogate 0xD800 and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  jsontext::AppendString(out, in);
  for (unsigned char c : out) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  // With an error code the parser reports bad text instead of throwing.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_string()) std::abort();
  // Invalid UTF-8 only has to produce parseable output, as its bytes cannot all survive.
  if (validUtf8(in) && v.as_string() != in) std::abort();
  return 0;
}
