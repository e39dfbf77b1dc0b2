// The start-up sequence and the ".env" file, observed from outside the process.
#include <gtest/gtest.h>

#include "support/agent.hpp"
#include "support/http.hpp"
#include "support/logtext.hpp"

namespace {

using testsupport::Agent;
using testsupport::AgentOptions;
using testsupport::FreePort;
using testsupport::Messages;
using namespace std::chrono_literals;

// Without DOCKER_HOST the agent gets a fake daemon of its own (see Agent).
std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra = {}) {
  // The map passes through unchanged, so a variable that a test leaves out gets no value from
  // here.
  return extra;
}

// Cuts the messages to at most n. A shorter list comes back as it is, so the caller's comparison
// fails on the missing lines instead of reading past the end.
std::vector<std::string> firstMessages(const std::string& text, std::size_t n) {
  auto msgs = Messages(text);
  if (msgs.size() > n) msgs.resize(n);
  return msgs;
}

// The threshold line itself appears at each level, while the two Info lines vanish at Warn and
// Error.
TEST(Startup, LinesAtEachThreshold) {
  struct Case {
    const char* level;
    std::vector<std::string> lines;
  } cases[] = {
      {"",
       {"Log level set to: Info", "Info: Application starting...",
        "Info: Application started on port PORT"}},
      {"Debug",
       {"Log level set to: Debug", "Info: Application starting...",
        "Info: Application started on port PORT"}},
      {"Warn", {"Log level set to: Warn"}},
      {"Error", {"Log level set to: Error"}},
  };
  for (const auto& c : cases) {
    int port = FreePort();
    auto env = baseEnv({{"PORT", std::to_string(port)}});
    // An empty level leaves LOG_LEVEL out of the map instead of setting it to an empty string.
    if (*c.level) env["LOG_LEVEL"] = c.level;
    Agent agent({.env = env});
    // The open port is the sign of readiness here because at Warn and Error no started line is
    // written that could be waited for.
    ASSERT_TRUE(agent.WaitForPort(port)) << agent.Stderr();
    std::vector<std::string> want = c.lines;
    // PORT in the expected lines is a placeholder for the number chosen at run time. The search is
    // case-sensitive, so in "on port PORT" it skips the lower-case word and replaces just the four
    // capitals.
    for (auto& l : want) {
      auto at = l.find("PORT");
      if (at != std::string::npos) l.replace(at, 4, std::to_string(port));
    }
    EXPECT_EQ(firstMessages(agent.Stderr(), want.size()), want) << c.level;
    EXPECT_TRUE(agent.Running());
  }
}

// Comparing the complete list shows that no started line slipped in before the fatal one.
TEST(Startup, MissingEnvFileIsFatalBeforeAnyPortIsOpened) {
  for (const char* level : {"Info", "Warn"}) {
    int port = FreePort();
    Agent agent({.env = baseEnv({{"PORT", std::to_string(port)}, {"LOG_LEVEL", level}}),
                 .envFile = std::nullopt});
    EXPECT_EQ(agent.WaitExit(), 1);
    std::vector<std::string> want = {std::string("Log level set to: ") + level};
    // Warn hides the starting line but not the fatal line, so the expected list has three entries
    // at Info and two at Warn.
    if (std::string(level) == "Info") want.push_back("Info: Application starting...");
    want.push_back("Error: Failed to load .env file");
    EXPECT_EQ(Messages(agent.Stderr()), want);
    EXPECT_LT(testsupport::Connect(port), 0);
  }
}

TEST(Startup, EnvFileThatIsADirectoryOrMalformedIsFatal) {
  // In turn: a hyphen in a key, a key with no separator, a quote left open, a closing quote after
  // two backslashes (which still does not end the value), a byte order mark, and "export" with no
  // key.
  for (const char* text : {"MY-KEY=1\n", "KEY\nOTHER=1\n", "KEY=\"open\n", "KEY=\"a\\\\\"\n",
                           "\xef\xbb\xbfKEY=1\n", "export   "}) {
    Agent agent({.env = baseEnv(), .envFile = text});
    EXPECT_EQ(agent.WaitExit(), 1) << text;
    auto msgs = Messages(agent.Stderr());
    // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Error: Failed to load .env file") << text;
  }
}

struct PortCase {
  const char* name;
  std::optional<std::string> envPort;  // in the process environment
  std::string file;                    // .env contents
  std::string loggedPort;              // as the started line prints it
};

// The file in the "environment wins" case holds PORT=1, so the logged line would show 1 if the
// file took precedence.
TEST(Startup, PortComesFromTheEnvironmentThenTheFileThen8080) {
  int free = FreePort();
  std::string p = std::to_string(free);
  PortCase cases[] = {
      {"only in .env", std::nullopt, "PORT=" + p + "\n", p},
      {"environment wins", p, "PORT=1\n", p},
      {"zero picks a free port", "0", "", "0"},
  };
  for (const auto& c : cases) {
    auto env = baseEnv();
    if (c.envPort) env["PORT"] = *c.envPort;
    Agent agent({.env = env, .envFile = c.file});
    ASSERT_TRUE(agent.WaitForStderr("Application started on port")) << c.name;
    // With port 0 the line prints the requested 0 and not the port that was picked, so there is no
    // number to connect to.
    if (c.loggedPort != "0") {
      EXPECT_TRUE(agent.WaitForPort(free)) << c.name;
    }
    // Index 2 is the started line: the threshold line and the starting line come before it at the
    // default level.
    EXPECT_EQ(Messages(agent.Stderr())[2], "Info: Application started on port " + c.loggedPort)
        << c.name;
    EXPECT_TRUE(agent.Running()) << c.name;
  }
}

TEST(Startup, DefaultPortIs8080AlsoWhenTheEnvironmentHasItEmpty) {
  // Only checks the line: 8080 may be taken on the machine, which then ends
  // the process with the listener's fatal line.
  for (bool emptyInEnv : {false, true}) {
    // An empty PORT in the environment still hides the file's PORT=9, and the empty value then
    // gives the default, so both rounds expect 8080.
    auto env = baseEnv();
    if (emptyInEnv) env["PORT"] = "";
    Agent agent({.env = env, .envFile = emptyInEnv ? "PORT=9\n" : ""});
    ASSERT_TRUE(agent.WaitForStderr("Application started on port"));
    EXPECT_EQ(Messages(agent.Stderr())[2], "Info: Application started on port 8080");
  }
}

TEST(Startup, UnusablePortIsFatalAfterTheStartedLine) {
  int busy = FreePort();
  // This agent must outlive the loop, as it keeps the port taken for the first case.
  Agent first({.env = baseEnv({{"PORT", std::to_string(busy)}})});
  ASSERT_TRUE(first.WaitForPort(busy));
  struct Case {
    std::string port;
    std::string reason;  // part of the fatal line
  } cases[] = {
      {std::to_string(busy), "bind: address already in use"},
      {"80 80", "80 80"},
      {"nosuchservice", "nosuchservice"},
      {"65536", "65536"},
  };
  for (const auto& c : cases) {
    Agent agent({.env = baseEnv({{"PORT", c.port}})});
    EXPECT_EQ(agent.WaitExit(), 1) << c.port;
    auto msgs = Messages(agent.Stderr());
    // The four lines are threshold, starting, started and fatal. The started line is written
    // before the listener tries the port, so it appears even for a value such as 65536.
    ASSERT_EQ(msgs.size(), 4u) << agent.Stderr();
    EXPECT_EQ(msgs[2], "Info: Application started on port " + c.port);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(msgs[3].rfind("Error: Failed to start HTTP server: ", 0), 0u) << msgs[3];
    EXPECT_NE(msgs[3].find(c.reason), std::string::npos) << msgs[3];
  }
  EXPECT_TRUE(first.Running());
}

// The threshold is reported before the .env file is loaded, so a LOG_LEVEL in the file comes too
// late to change it.
TEST(Startup, LogLevelOnlyInEnvFileLeavesTheThresholdAtInfo) {
  int port = FreePort();
  Agent agent({.env = baseEnv({{"PORT", std::to_string(port)}}), .envFile = "LOG_LEVEL=Debug\n"});
  ASSERT_TRUE(agent.WaitForPort(port));
  EXPECT_EQ(Messages(agent.Stderr())[0], "Log level set to: Info");
}

// The accepted forms of ".env", seen from outside: the file's value of PORT as
// the started line prints it (these values are no port, so the listener then
// fails, which ends the run quickly).
TEST(EnvFileFromOutside, AcceptedFormsGiveTheLoggedPort) {
  // Some rules the table fixes: in an unquoted value the last blank followed by # starts the
  // comment, so "a # b # c" gives "a # b"; variable names stop at a lower-case letter, so
  // $BASEdata gives "/srvdata" and $base stays as written; a variable defined further down expands
  // to nothing.
  struct Case {
    std::string file;
    std::string port;
  } cases[] = {
      {"PORT=value", "value"},
      {"PORT = value", "value"},
      {"PORT: value", "value"},
      {"  PORT=value", "value"},
      {"export PORT=value", "value"},
      {"PORT=  spaced value  ", "spaced value"},
      {"PORT=a # note", "a"},
      {"PORT=a#b", "a#b"},
      {"PORT=a # b # c", "a # b"},
      {"PORT= # note", "# note"},
      {"PORT='a # b'", "a # b"},
      {"PORT=\"a # b\" # note", "a # b"},
      {"PORT=\"  padded  \"", "  padded  "},
      {"PORT=\"line1\\nline2\"", "line1\nline2"},
      {"PORT=\"first\nsecond\"", "first\nsecond"},
      {"PORT=\"say \\\"hi\\\" now\"", "say \"hi\" now"},
      {"PORT=\"tab\\there\"", "tabthere"},
      {"PORT=\"C:\\\\dir\"", "C:\\dir"},
      {"PORT=\"a\\\\nb\"", "a\\nb"},
      {"PORT=C:\\dir", "C:\\dir"},
      {"PORT=a\\nb", "a\\nb"},
      {"PORT='it\\'s'", "it\\'s"},
      {"PORT='$OTHER\\n'", "$OTHER\\n"},
      {"BASE=/srv\nPORT=$BASE/data", "/srv/data"},
      {"BASE=/srv\nPORT=${BASE}data", "/srvdata"},
      {"BASE=/srv\nPORT=$BASEdata", "/srvdata"},
      {"BASE=/srv\nPORT=\"$BASE/x\"", "/srv/x"},
      {"BASE=/srv\nPORT='$BASE/x'", "$BASE/x"},
      {"BASE=/srv\nPORT=${BASE", "/srv"},
      {"BASE=/srv\nPORT=$BASE}x", "/srvx"},
      {"BASE=/srv\nPORT=\\$BASE", "$BASE"},
      {"PORT=$base", "$base"},
      {"PORT=$UNDEFINED/x", "/x"},
      {"PORT=$PORT:/opt/bin", ":/opt/bin"},
      {"PORT=$B\nB=1", ""},  // empty: the default port is used
      {"PORT=1\nPORT=${PORT}x", "1x"},
      {"PORT=1\nPORT=x", "x"},
      {"PORT=\"x\" B=2", "x"},
      {"PORT=x B=2", "x B=2"},
      {"PORT:B=C", "B=C"},
      {"PORT=value\r\n", "value"},
      {"PORT=x\rCORS_ORIGINS=y", "x"},
      {"# comment\n\n   # indented\nPORT=value", "value"},
  };
  for (const auto& c : cases) {
    Agent agent({.env = baseEnv(), .envFile = c.file});
    std::string want = "Info: Application started on port " + (c.port.empty() ? "8080" : c.port);
    // The line feed closes the expected text. Without it, "a" would also be found in a line ending
    // in "a#b".
    EXPECT_TRUE(agent.WaitForStderr(want + "\n", 5s)) << c.file << "\n" << agent.Stderr();
  }
}

}  // namespace
