// The process's levelled log on standard error.
//
// SetupLogs reads LOG_LEVEL once and fixes the threshold; LogDebug and LogInfo
// write only when the threshold lets their level through, LogFatalError always
// writes and then ends the process with status 1. A suppressed call costs one
// comparison: nothing is formatted and the line writer is not called.
#pragma once

#include "msgformat/msgformat.hpp"
#include "sevrank/logLvl.hpp"

namespace sevrank {

// LogLevel is the process-wide threshold. Set only by SetupLogs, which must
// run before any other call here and before other threads start; read
// without a lock.
extern const LogLvl* LogLevel;

// SetupLogs reads LOG_LEVEL, fixes the threshold and writes the level line.
void SetupLogs();

namespace detail {
void emitDebug(std::initializer_list<msgformat::Arg> args, std::string_view format) noexcept;
void emitInfo(std::initializer_list<msgformat::Arg> args, std::string_view format) noexcept;
[[noreturn]] void emitFatal(std::initializer_list<msgformat::Arg> args,
                            std::string_view format) noexcept;
}  // namespace detail

// LogDebug writes a Debug line when the threshold lets Debug through.
template <class... A>
inline void LogDebug(std::string_view format, const A&... v) noexcept {
  if (*LogLevel > LogLvl::Debug) return;
  detail::emitDebug({msgformat::Arg(v)...}, format);
}

// LogInfo writes an Info line when the threshold lets Info through.
template <class... A>
inline void LogInfo(std::string_view format, const A&... v) noexcept {
  if (*LogLevel > LogLvl::Info) return;
  detail::emitInfo({msgformat::Arg(v)...}, format);
}

// LogFatalError writes the Error line and ends the process at once with
// status 1: no exit
// handlers and no static destructors run, whatever other threads are doing.
template <class... A>
[[noreturn]] inline void LogFatalError(std::string_view format, const A&... v) noexcept {
  // Every level that SetupLogs can set lets Error through, so no test here.
  detail::emitFatal({msgformat::Arg(v)...}, format);
}

}  // namespace sevrank
