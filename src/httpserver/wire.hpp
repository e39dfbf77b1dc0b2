// Byte-level pieces of an answer: status lines, the Date field, numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httpserver::wire {

// appendStatusLine appends "HTTP/1.1 200 OK\r\n"; `version` is 10 or 11.
void appendStatusLine(std::string& out, int version, int status);

// dateLine is "Date: Tue, 03 Mar 2026 10:15:00 GMT\r\n" for the current second.
// The text is kept per thread and formatted again only when the second changes.
std::string_view dateLine() noexcept;

// formatImfDate writes the IMF-fixdate of `unixSeconds` into `out` (29
// bytes, not terminated).
void formatImfDate(std::int64_t unixSeconds, char* out) noexcept;

// appendDecimal and appendHex append `value` in decimal and in lower-case
// hexadecimal.
void appendDecimal(std::string& out, std::uint64_t value);
void appendHex(std::string& out, std::uint64_t value);

}  // namespace httpserver::wire
