// SIGINT, SIGTERM and SIGHUP end the agent at once and it writes nothing
// more. As an ordinary process it catches none of them and the signal's
// default action ends it. As the first process of a PID namespace of its own
// (a container run without an init), where the kernel delivers no signal whose
// action is the default, it ends itself with 128 plus the signal's number.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dockerclient/fake_docker.hpp"
#include "support/agent.hpp"
#include "support/target.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Agent;
using testsupport::AgentOptions;

struct Case {
  int signal;
  const char* name;
};
constexpr Case kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The value of a "Name:" line of /proc/PID/status; empty when there is none.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      std::size_t at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? std::string() : line.substr(at);
    }
  }
  return {};
}

bool catches(pid_t pid, int signal) {
  std::uint64_t mask = std::stoull(statusField(pid, "SigCgt"), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

// The one child of `pid`, once it has one (nothing after `limit`).
pid_t onlyChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;) children.push_back(child);
    if (children.size() == 1) return children[0];
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

AgentOptions serving(int port) {
  AgentOptions options;
  options.env = {{"PORT", std::to_string(port)}};
  return options;
}

// Serving, with the inventory done: nothing more would be written but for
// the signal.
void expectServing(const Agent& agent, int port) {
  ASSERT_TRUE(agent.WaitForPort(port)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForInventory()) << agent.Stderr();
}

TEST(StopSignals, EndAnOrdinaryProcessByTheirDefaultAction) {
  for (const Case& c : kSignals) {
    SCOPED_TRACE(c.name);
    const int port = testsupport::FreePort();
    ASSERT_GT(port, 0);
    Agent agent(serving(port));
    expectServing(agent, port);
    // An emulator (qemu-user) catches every signal itself, for the program.
    if (!testsupport::UnderEmulator()) {
      EXPECT_FALSE(catches(agent.pid(), c.signal));
    }
    const std::string before = agent.Stderr();
    ASSERT_EQ(kill(agent.pid(), c.signal), 0);
    EXPECT_EQ(agent.WaitExit(1s), -c.signal);
    EXPECT_EQ(agent.Stderr(), before);
  }
}

TEST(StopSignals, EndTheFirstProcessOfAPidNamespaceWith128PlusTheirNumber) {
  // unshare forks the agent as the namespace's first process, waits for it
  // and ends as it ended; --kill-child takes the agent with it if this test
  // kills unshare.
  std::vector<std::string> launcher = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
  if (geteuid() != 0) launcher.insert(launcher.begin() + 1, {"--user", "--map-root-user"});
  if (access(launcher[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no unshare here (util-linux)";
  std::string probe;
  for (const std::string& word : launcher) probe += word + " ";
  std::string refusal;
  if (fakedocker::RunShell(probe + "/bin/true 2>&1", &refusal) != 0)
    GTEST_SKIP() << "this machine gives no PID namespace: " << refusal;

  for (const Case& c : kSignals) {
    SCOPED_TRACE(c.name);
    const int port = testsupport::FreePort();
    ASSERT_GT(port, 0);
    AgentOptions options = serving(port);
    options.launcher = launcher;
    Agent agent(options);
    expectServing(agent, port);
    const pid_t first = onlyChild(agent.pid(), 5s);
    ASSERT_GT(first, 0) << "unshare started no agent";
    // Its own pid, then its pid in its namespace.
    const std::string pids = statusField(first, "NSpid");
    ASSERT_TRUE(pids.ends_with("\t1")) << "NSpid: " << pids;
    const std::string before = agent.Stderr();
    ASSERT_EQ(kill(first, c.signal), 0);
    EXPECT_EQ(agent.WaitExit(1s), 128 + c.signal);
    EXPECT_EQ(agent.Stderr(), before);
  }
}

}  // namespace
