// The log level: a signed 64-bit value with four named levels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sevrank {

// LogLvl is a level; the higher, the fewer lines get through.
enum class LogLvl : std::int64_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// String names a level: "Debug", "Info", "Warn", "Error"; "Info" for any
// other value.
std::string_view String(LogLvl level) noexcept;

// AppendText lets "%s" in a log message print a level by its text form.
inline void AppendText(std::string& out, LogLvl level) {
  out.append(String(level));
}

namespace detail {
// parseLogLevel reads the exact, case-sensitive name of a level; anything
// else is Info.
LogLvl parseLogLevel(std::string_view text) noexcept;
}  // namespace detail

}  // namespace sevrank
