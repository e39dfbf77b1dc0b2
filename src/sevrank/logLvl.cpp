/*
 * Maps levels to names and back with the same four spellings, so a name from String parses to the
 * level it came from.
 */
#include "sevrank/logLvl.hpp"

namespace sevrank {

std::string_view String(LogLvl level) noexcept {
  switch (level) {
    case LogLvl::Debug:
      return "Debug";
    case LogLvl::Info:
      return "Info";
    case LogLvl::Warn:
      return "Warn";
    case LogLvl::Error:
      return "Error";
  }
  return "Info";
}

namespace detail {

LogLvl parseLogLevel(std::string_view text) noexcept {
  if (text == "Debug") return LogLvl::Debug;
  if (text == "Info") return LogLvl::Info;
  if (text == "Warn") return LogLvl::Warn;
  if (text == "Error") return LogLvl::Error;
  // Empty text ends here, and so does "debug" in lower case.
  return LogLvl::Info;
}

}  // namespace detail
}  // namespace sevrank
