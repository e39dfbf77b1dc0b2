// The Date field's text at instants a 32-bit time_t cannot hold.
#include "httpserver/detail/wire.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace {

static_assert(sizeof(time_t) >= 8,
              "a 32-bit time_t ends in January 2038: build with -D_TIME_BITS=64");

TEST(ImfDate, DatesOnBothSidesOf2038) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1'772'532'900, "Tue, 03 Mar 2026 10:15:00 GMT"},
      {2'147'483'647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {2'147'483'648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4'102'444'800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    char out[29];
    httpserver::wire::formatImfDate(c.seconds, out);
    EXPECT_EQ(std::string(out, sizeof out), c.text) << c.seconds;
  }
}

}  // namespace
