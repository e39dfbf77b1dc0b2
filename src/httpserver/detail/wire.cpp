/*
 * Formats status lines, dates and numbers straight into the caller's buffer, with no bounds check,
 * so the room must be made beforehand. The status line's size and its text are computed separately
 * and must agree byte for byte. The only state kept between calls is the date text, one per
 * thread, so it needs no lock.
 */
#include "httpserver/detail/wire.hpp"

#include "httpmsg/httpmsg.hpp"

#include <time.h>

#include <charconv>
#include <cstring>

namespace httpserver::wire {

namespace {
constexpr std::string_view kOk10 = "HTTP/1.0 200 OK\r\n";
constexpr std::string_view kOk11 = "HTTP/1.1 200 OK\r\n";
}  // namespace

std::size_t statusLineBytes(int status) noexcept {
  // Both 200 lines have the same length, so the version is not needed here.
  if (status == 200) return kOk11.size();
  return 13 + httpmsg::ReasonPhrase(status).size() + 2;
}

char* putStatusLine(char* to, int version, int status) noexcept {
  // Nearly every answer's: one copy rather than digits and a phrase looked up.
  if (status == 200) return put(to, version == 10 ? kOk10 : kOk11);
  std::memcpy(to, "HTTP/1.1 000 ", 13);
  if (version == 10) to[7] = '0';
  // 404 gives '4', '0', '4'; a status above 999 would lose its leading digits.
  to[9] = static_cast<char>('0' + status / 100 % 10);
  to[10] = static_cast<char>('0' + status / 10 % 10);
  to[11] = static_cast<char>('0' + status % 10);
  to = put(to + 13, httpmsg::ReasonPhrase(status));
  return put(to, "\r\n");
}

namespace {

// Needs `v` in 0 to 99, as each half must be a single digit.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatImfDate(std::int64_t unixSeconds, char* out) noexcept {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  // Keeps the year to four digits for the two put2 calls: 2026 is written as 20 and 26.
  int year = (tm.tm_year + 1900) % 10000;
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view dateLine() noexcept {
  struct Cache {
    time_t second = -1;
    char text[40] = "Date: ";
  };
  thread_local Cache cache;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Unequal rather than later, so a clock set back also renews the text.
  if (now.tv_sec != cache.second) {
    formatImfDate(now.tv_sec, cache.text + 6);
    // The 6 bytes of "Date: " and 29 of date end at 35.
    cache.text[35] = '\r';
    cache.text[36] = '\n';
    cache.second = now.tv_sec;
  }
  // The view refers to the thread's cache, which a later call on this thread may overwrite.
  return {cache.text, 37};
}

char* putDecimal(char* to, std::uint64_t value) noexcept {
  // The largest value, 18446744073709551615, fills all 20 bytes, so the conversion cannot run out
  // of room.
  return std::to_chars(to, to + kDecimalBytes, value).ptr;
}

char* putHex(char* to, std::uint64_t value) noexcept {
  return std::to_chars(to, to + kDecimalBytes, value, 16).ptr;
}

}  // namespace httpserver::wire
