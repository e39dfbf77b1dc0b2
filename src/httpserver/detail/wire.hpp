// Byte-level pieces of an answer: status lines, the Date field, numbers.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace httpserver::wire {

// The put functions write into room that the caller has made and give the
// end of what they wrote: an answer is sized once and written through one
// cursor, not appended piece by piece with a capacity check for each.

// put copies `s` to `to`. An empty view may hold no address at all, which
// memcpy must not be given.
inline char* put(char* to, std::string_view s) noexcept {
  if (!s.empty()) std::memcpy(to, s.data(), s.size());
  return to + s.size();
}

// kDecimalBytes is room for any 64-bit number in decimal or hexadecimal.
inline constexpr std::size_t kDecimalBytes = 20;

// putDecimal and putHex write `value` in decimal and in lower-case
// hexadecimal.
char* putDecimal(char* to, std::uint64_t value) noexcept;
char* putHex(char* to, std::uint64_t value) noexcept;

// statusLineBytes is the length of the status line of `status`; putStatusLine
// writes it: "HTTP/1.1 200 OK\r\n", and "HTTP/1.0 ..." when `version` is 10.
std::size_t statusLineBytes(int status) noexcept;
char* putStatusLine(char* to, int version, int status) noexcept;

// dateLine is "Date: Tue, 03 Mar 2026 10:15:00 GMT\r\n" for the current second.
// The text is kept per thread and formatted again only when the second changes.
std::string_view dateLine() noexcept;

// formatImfDate writes the IMF-fixdate of `unixSeconds` into `out` (29
// bytes, not terminated).
void formatImfDate(std::int64_t unixSeconds, char* out) noexcept;

}  // namespace httpserver::wire
