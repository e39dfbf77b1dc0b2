// Runs test code in a child process so that its exit status and its real
// standard error can be checked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace testsupport {

struct ChildResult {
  bool exited = false;  // ended by _exit/exit rather than a signal
  int exitCode = -1;
  int signal = 0;
  std::string stderrText;
};

// Forks, sets the given environment variables in the child (an empty value
// sets the variable to the empty text; a value of "\x01unset" removes it),
// sends its standard error to a pipe, runs `body` and exits 0. Bounded by
// `limit`: a child still running then is killed.
ChildResult RunInChild(const std::function<void()>& body,
                       const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

inline constexpr const char* kUnset = "\x01unset";

}  // namespace testsupport
