// The heap figure of a static program, as the agent ships: with the link
// options that route malloc to the count, the figure is the count's; without
// them libc.a's malloc wins over the counting definitions, and the program
// must say that it does not count and fall back to walking the heap, which
// is slower but right. Either way the figure follows the blocks held.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "support/target.hpp"

namespace {

struct Probe {
  bool ran = false;
  int counting = -1;
  unsigned long long held = 0;
  std::string output;
};

// The shell command that runs `path`, a program of this build: through the
// cross build's emulator where there is one. Each word quoted for sh.
std::string shellCommand(const char* path) {
  std::string command;
  for (const std::string& word : testsupport::TargetCommand(path)) {
    if (!command.empty()) command += ' ';
    command += '\'';
    for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

Probe run(const char* path) {
  Probe p;
  FILE* f = ::popen(shellCommand(path).c_str(), "r");
  if (!f) return p;
  char line[256];
  while (::fgets(line, sizeof line, f)) p.output += line;
  p.ran = ::pclose(f) == 0;
  if (::sscanf(p.output.c_str(), "counting=%d held=%llu", &p.counting, &p.held) != 2) p.ran = false;
  return p;
}

TEST(HeapLink, AStaticLinkCountsOnlyWithTheWrapOptions) {
  struct Case {
    const char* name;
    const char* path;
    int counting;
  };
  const Case cases[] = {
      {"with the wrap options", HEAPPROBE_WRAPPED, 1},
      {"without them", HEAPPROBE_UNWRAPPED, 0},
  };
  for (const Case& c : cases) {
    const Probe p = run(c.path);
    ASSERT_TRUE(p.ran) << c.name << ": " << p.output;
    EXPECT_EQ(p.counting, c.counting) << c.name << ": " << p.output;
    // 25,000 blocks of 128 bytes: glibc makes each 136 usable bytes in a
    // chunk of 144.
    EXPECT_GE(p.held, 25'000ull * 128) << c.name << ": " << p.output;
    EXPECT_LE(p.held, 25'000ull * 160) << c.name << ": " << p.output;
  }
}

}  // namespace
