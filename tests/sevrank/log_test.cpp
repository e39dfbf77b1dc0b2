// The levelled log as a process sees it: on its real standard error, in a child.
#include "sevrank/log.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "linewriter/linewriter.hpp"
#include "support/child.hpp"
#include "support/logtext.hpp"

namespace {

using testsupport::Messages;
using testsupport::RunInChild;
using testsupport::SplitLines;

// Writes one line of each kind, as the system does.
void writeEachKind() {
  // Writes a line of its own at every threshold, so the expected lines start with it even at Warn
  // and Error, where nothing else follows.
  sevrank::SetupLogs();
  sevrank::LogDebug("debug %s", "d");
  sevrank::LogInfo("info %s", "i");
}

TEST(Log, EachThresholdLetsThroughItsLevels) {
  struct Case {
    const char* logLevel;  // nullptr: unset
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, {"Log level set to: Info", "Info: info i"}},
      {"", {"Log level set to: Info", "Info: info i"}},
      {"Debug", {"Log level set to: Debug", "Debug: debug d", "Info: info i"}},
      {"Info", {"Log level set to: Info", "Info: info i"}},
      {"Warn", {"Log level set to: Warn"}},
      {"Error", {"Log level set to: Error"}},
      // Names are compared exactly: anything else is Info.
      {"debug", {"Log level set to: Info", "Info: info i"}},
      {"DEBUG", {"Log level set to: Info", "Info: info i"}},
      {"Warning", {"Log level set to: Info", "Info: info i"}},
      {" Debug", {"Log level set to: Info", "Info: info i"}},
      {"Error ", {"Log level set to: Info", "Info: info i"}},
  };
  for (const auto& c : cases) {
    auto r =
        RunInChild(writeEachKind, {{"LOG_LEVEL", c.logLevel ? c.logLevel : testsupport::kUnset}});
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Messages(r.stderrText), c.lines) << "LOG_LEVEL=" << (c.logLevel ? c.logLevel : "-");
  }
}

TEST(Log, FatalErrorWritesAndEndsWithStatusOneAtEveryThreshold) {
  for (const char* level : {"Debug", "Info", "Warn", "Error"}) {
    auto r = RunInChild(
        [] {
          sevrank::SetupLogs();
          sevrank::LogFatalError("Failed to %s: %v", "start", "reason");
          sevrank::LogInfo("never written");  // the next statement never runs
          // Reached only if LogFatalError returned; the status would then be 7 instead of the 1
          // expected below.
          _exit(7);
        },
        {{"LOG_LEVEL", level}});
    ASSERT_TRUE(r.exited) << level;
    EXPECT_EQ(r.exitCode, 1) << level;
    auto msgs = Messages(r.stderrText);
    // The level line and the error line. The Info line after the fatal error would make it three
    // at Debug and Info.
    ASSERT_EQ(msgs.size(), 2u) << r.stderrText;
    EXPECT_EQ(msgs[1], "Error: Failed to start: reason");
  }
}

TEST(Log, FatalErrorDoesNotRunExitHandlers) {
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    // std::exit would run this handler, and its text would then show up on the child's standard
    // error.
    std::atexit([] { (void)!write(2, "atexit ran\n", 11); });
    sevrank::LogFatalError("bye");
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.stderrText.find("atexit ran"), std::string::npos);
}

TEST(Log, LinePrefixHasLocalDateTimeAndTheModulesOwnPosition) {
  auto r = RunInChild(
      [] {
        sevrank::SetupLogs();
        sevrank::LogInfo("one");
        sevrank::LogInfo("two");  // another caller, same position
        sevrank::LogDebug("three");
        sevrank::LogFatalError("four");
      },
      {{"LOG_LEVEL", "Debug"}, {"TZ", "UTC"}});
  auto lines = SplitLines(r.stderrText);
  ASSERT_EQ(lines.size(), 5u) << r.stderrText;
  // The position names log.cpp, the logger's own source, and not the file that called it.
  const std::regex layout(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) log\.cpp:[1-9]\d*: .*$)");
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, layout)) << l;
    // Only the year is compared, as the smaller fields may have moved on since the child wrote.
    // The child runs with TZ set to UTC, which is why gmtime_r gives the matching time here.
    EXPECT_EQ(std::stoi(m[1]), tm.tm_year + 1900);
  }
  using testsupport::PositionOf;
  EXPECT_EQ(PositionOf(lines[1]), PositionOf(lines[2]));
  // Four hand-overs: setup, debug, info and error lines each have their own.
  std::set<std::string> positions = {PositionOf(lines[0]), PositionOf(lines[1]),
                                     PositionOf(lines[3]), PositionOf(lines[4])};
  EXPECT_EQ(positions.size(), 4u);
}

TEST(Log, TimeZoneComesFromTz) {
  auto run = [](const char* tz) {
    return RunInChild([] { sevrank::SetupLogs(); }, {{"TZ", tz}}).stderrText;
  };
  // Fourteen hours apart: the hour fields differ unless the clock ticked over.
  std::string east = run("Etc/GMT-14"), west = run("UTC");
  // Date and time take 19 characters, as in "2000/01/31 20:15:00". The length is asserted first
  // because substr throws if it starts past the end.
  ASSERT_GE(east.size(), 19u);
  ASSERT_GE(west.size(), 19u);
  int he = std::stoi(east.substr(11, 2)), hw = std::stoi(west.substr(11, 2));
  // If it is 20 in UTC, the eastern hour is 34 % 24 = 10.
  EXPECT_EQ((hw + 14) % 24, he) << east << west;
}

TEST(Log, LineFeedsMakeExactlyTheLinesOfTheMessage) {
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    sevrank::LogInfo("ends in a line feed\n");
    sevrank::LogInfo("first\nsecond");
    sevrank::LogInfo("%s", "100% sure");
  });
  auto lines = SplitLines(r.stderrText);
  // One level line, one for the first message, two for the second and one for the third: a line
  // feed at the end of a message adds no empty line.
  ASSERT_EQ(lines.size(), 5u) << r.stderrText;
  EXPECT_EQ(testsupport::WithoutPrefix(lines[1]), "Info: ends in a line feed");
  EXPECT_EQ(testsupport::WithoutPrefix(lines[2]), "Info: first");
  EXPECT_EQ(lines[3], "second");  // continues without a prefix
  EXPECT_EQ(testsupport::WithoutPrefix(lines[4]), "Info: 100% sure");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  // Being constants, these can be used in the lambdas below without a capture.
  constexpr int kThreads = 8, kLines = 400;
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long lines make a torn write likely if lines were not written whole.
        std::string payload(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) sevrank::LogInfo("%d %s", t, payload);
      });
    }
    // The threads must be joined before the vector goes, since destroying a running std::thread
    // ends the process.
    for (auto& th : threads) th.join();
  });
  auto msgs = Messages(r.stderrText);
  ASSERT_EQ(msgs.size(), 1u + kThreads * kLines);
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    const std::string& m = msgs[i];
    // "Info: " takes 6 characters, the thread number 1, the space 1 and the payload 3000. The
    // number must stay a single digit, so kThreads can't go above 10. Lines of different threads
    // may come in any order; only their wholeness is checked.
    ASSERT_EQ(m.size(), 3008u) << i;
    int t = m[6] - '0';
    ASSERT_EQ(m,
              "Info: " + std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t)));
  }
}

TEST(Log, ClosedStandardErrorPipeEndsTheProcessByTheSignal) {
  // A pipe whose reader is gone: the write raises SIGPIPE, whose default action ends the process.
  auto r = RunInChild([] {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    // Standard error becomes the write end before the only read end is closed. Both steps come
    // before SetupLogs, whose level line is the write that raises the signal; the _exit(0) after
    // it is reached only if the signal didn't end the process.
    dup2(fds[1], 2);
    close(fds[0]);
    sevrank::SetupLogs();
    _exit(0);
  });
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGPIPE);
}

TEST(LogLvl, TextForms) {
  using sevrank::LogLvl;
  EXPECT_EQ(sevrank::String(LogLvl::Debug), "Debug");
  EXPECT_EQ(sevrank::String(LogLvl::Info), "Info");
  EXPECT_EQ(sevrank::String(LogLvl::Warn), "Warn");
  EXPECT_EQ(sevrank::String(LogLvl::Error), "Error");
  // A value outside the enumerators reads as Info, the same fallback that an unknown LOG_LEVEL
  // gets.
  EXPECT_EQ(sevrank::String(static_cast<LogLvl>(4)), "Info");
  EXPECT_EQ(sevrank::String(static_cast<LogLvl>(-1)), "Info");
  EXPECT_EQ(msgformat::Format("%s", LogLvl::Warn), "Warn");
}

}  // namespace
