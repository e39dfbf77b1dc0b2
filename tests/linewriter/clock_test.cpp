// The line prefix's date and time at instants a 32-bit time_t cannot hold.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "linewriter/detail/clock.hpp"
#include "linewriter/linewriter.hpp"

namespace {

static_assert(sizeof(time_t) >= 8,
              "a 32-bit time_t ends in January 2038: build with -D_TIME_BITS=64");

TEST(LineClock, DatesOnBothSidesOf2038) {
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    const char* prefix;
  };
  const Case cases[] = {
      {1'232'673'803, 123'123'000, "2009/01/23 01:23:23.123123 "},
      {2'147'483'647, 0, "2038/01/19 03:14:07.000000 "},
      {2'147'483'648, 999'999'999, "2038/01/19 03:14:08.999999 "},
      {4'102'444'800, 1'000, "2100/01/01 00:00:00.000001 "},
      {253'402'300'799, 0, "9999/12/31 23:59:59.000000 "},
  };
  using namespace linewriter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    timespec now{};
    now.tv_sec = static_cast<time_t>(c.seconds);
    now.tv_nsec = c.nanoseconds;
    std::string line;
    detail::AppendClock(line, kUTC | kDate | kTime | kMicroseconds, now);
    EXPECT_EQ(line, c.prefix);
    // The same second again comes from the thread's kept text, which must
    // follow a change of flags.
    line.clear();
    detail::AppendClock(line, kUTC | kDate, now);
    EXPECT_EQ(line, std::string(c.prefix).substr(0, 11));
  }
}

}  // namespace
