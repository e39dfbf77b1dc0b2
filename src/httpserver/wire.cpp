/*
 * Builds the small fixed-format parts of an HTTP/1.x answer, either appended to a caller's string
 * or written into a caller's buffer. The status line takes its text from a switch over known
 * codes, and the Date field wraps the date formatter in a cache that belongs to the calling
 * thread. That cache is the one piece of state kept between calls, so no function here takes a
 * lock.
 */
#include "httpserver/wire.hpp"

#include <time.h>

#include <charconv>
#include <cstring>

namespace httpserver::wire {

// A code without a case gives an empty view, which callers can append as it is. The views point at
// string literals and so stay valid for the life of the program.
std::string_view ReasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void AppendStatusLine(std::string& out, int version, int status) {
  // The template holds 13 bytes, with the three digits of the status at 9 to 11 and a space at 12.
  // That space is sent even when the phrase is empty, as the status line's grammar requires: 299
  // gives "HTTP/1.1 299 " and the line end.
  char line[16] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
  // Any version other than 10 is written as 1.1.
  if (version == 10) line[7] = '0';
  // Each digit is cut out by division, so 404 gives 4, 0 and 4; a status above 999 would keep just
  // its last three digits.
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  out.append(line, 13);
  out.append(ReasonPhrase(status));
  out.append("\r\n", 2);
}

namespace {

// Writes exactly two digits, zero-padded: 7 becomes "07". `v` must be from 0 to 99, or the bytes
// are not digits.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void FormatImfDate(std::int64_t unixSeconds, char* out) noexcept {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  // Names are three letters each, so the index times three finds one: Tuesday is tm_wday 2, at
  // offset 6. Fixed tables keep the names English whatever the locale.
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  int year = (tm.tm_year + 1900) % 10000;
  // The year goes out as two pairs: 2026 is 20, then 26.
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  // Four bytes leave out the literal's terminator and end the text at byte 29.
  std::memcpy(out + 25, " GMT", 4);
}

// The view points into this thread's cache, and a later call on the same thread may overwrite it,
// so copy the text before then and do not hand the view to another thread.
std::string_view DateLine() noexcept {
  struct Cache {
    time_t second = -1;
    char text[40] = "Date: ";
  };
  thread_local Cache cache;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cache.second) {
    // The date fills bytes 6 to 34, right after "Date: ", so the line end belongs at 35 and 36 and
    // the whole is 37 bytes.
    FormatImfDate(now.tv_sec, cache.text + 6);
    cache.text[35] = '\r';
    cache.text[36] = '\n';
    cache.second = now.tv_sec;
  }
  return {cache.text, 37};
}

void AppendDecimal(std::string& out, std::uint64_t value) {
  char buf[24];
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Writes no "0x" and no leading zeros: 255 gives "ff" and 0 gives "0". At most 16 digits are
// needed.
void AppendHex(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, r.ptr);
}

}  // namespace httpserver::wire
