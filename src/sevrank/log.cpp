#include "sevrank/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "linewriter/linewriter.hpp"

namespace sevrank {
namespace {

// Before SetupLogs runs, calls behave as at the default level.
constexpr LogLvl kBeforeSetup = LogLvl::Info;

std::span<const msgformat::Arg> span(std::initializer_list<msgformat::Arg> args) {
  return {args.begin(), args.size()};
}

}  // namespace

const LogLvl* LogLevel = &kBeforeSetup;

void SetupLogs() {
  linewriter::SetFlags(linewriter::kDate | linewriter::kTime | linewriter::kShortFile);
  const char* env = std::getenv("LOG_LEVEL");
  // Each setup refers to a new value; earlier ones stay valid for any reader.
  static std::vector<std::unique_ptr<LogLvl>> levels;
  levels.push_back(std::make_unique<LogLvl>(detail::parseLogLevel(env ? env : "")));
  LogLevel = levels.back().get();
  const LogLvl level = *LogLevel;
  linewriter::Printf(linewriter::Here(), "Log level set to: %s", level);
}

namespace detail {

void emitDebug(std::initializer_list<msgformat::Arg> args, std::string_view format) noexcept {
  linewriter::Output(linewriter::Here(), "Debug: ", format, span(args));
}

void emitInfo(std::initializer_list<msgformat::Arg> args, std::string_view format) noexcept {
  linewriter::Output(linewriter::Here(), "Info: ", format, span(args));
}

void emitFatal(std::initializer_list<msgformat::Arg> args, std::string_view format) noexcept {
  linewriter::Output(linewriter::Here(), "Error: ", format, span(args));
  ::_exit(1);
}

}  // namespace detail
}  // namespace sevrank
