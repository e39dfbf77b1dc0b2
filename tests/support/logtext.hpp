// Helpers to read log text in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

std::vector<std::string> SplitLines(std::string_view text);

// The part of a log line after its prefix "YYYY/MM/DD HH:MM:SS FILE:LINE: ",
// or the whole line when it has no such prefix.
std::string WithoutPrefix(std::string_view line);

// "FILE:LINE" of a prefixed line, or empty.
std::string PositionOf(std::string_view line);

// The message parts of every line (prefix removed).
std::vector<std::string> Messages(std::string_view text);

}  // namespace testsupport
