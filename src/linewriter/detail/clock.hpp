// The date and time prefix of a line, apart from the clock that gives it.
#pragma once

#include <time.h>

#include <string>

namespace linewriter::detail {

// Appends the prefix that `flags` (kDate, kTime, kMicroseconds, kUTC) ask for
// at the instant `now`: "2009/01/23 01:23:23.123123 ", in local time unless
// kUTC.
void AppendClock(std::string& out, unsigned flags, const timespec& now);

}  // namespace linewriter::detail
