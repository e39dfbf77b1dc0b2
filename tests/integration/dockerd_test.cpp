// The agent against a real, private Docker daemon: its container lines are
// what the daemon reports, and the daemon's refusal of a version is fatal with
// the daemon's own message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "dockerclient/fake_docker.hpp"
#include "support/agent.hpp"
#include "support/http.hpp"
#include "support/logtext.hpp"

#ifndef HOSTAGENT_PRIVATE_DOCKERD
#error "HOSTAGENT_PRIVATE_DOCKERD must name scripts/lib/private-dockerd.sh"
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::Agent;
using testsupport::Messages;

const std::string kScript = HOSTAGENT_PRIVATE_DOCKERD;

class RealDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "a private dockerd needs root";
      return;
    }
    dir_ = new fakedocker::TempDir();
    std::string out;
    int rc = fakedocker::RunShell(
        kScript + " start '" + dir_->path() + "' --owner " + std::to_string(getpid()), &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("pid=")) pid_ = line.substr(4);
      if (line.starts_with("socket=")) socket_ = line.substr(7);
    }
    if (rc == 77) {
      skip_ = out;  // what this machine lacks, in the script's words
      return;
    }
    if (rc != 0 || pid_.empty()) {
      failure_ = "the private dockerd did not start: " + out;
      pid_.clear();
      return;
    }
    rc = fakedocker::RunShell(kScript + " seed '" + socket_ + "' '" + dir_->path() + "'", &out);
    if (rc == 77) {
      skip_ = out;  // a daemon that cannot create containers here, in the script's words
    } else if (rc != 0) {
      failure_ = "the private dockerd did not create its containers: " + out;
    }
  }
  static void TearDownTestSuite() {
    if (!pid_.empty()) fakedocker::RunShell(kScript + " stop " + pid_ + " '" + dir_->path() + "'");
    delete dir_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  // "ID|Name|Image|Status" rows as the daemon's own command line lists them.
  static std::vector<std::string> ps() {
    std::string out;
    fakedocker::RunShell(
        kScript + " cli '" + socket_ +
            "' ps -a --no-trunc --format '{{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}'",
        &out);
    std::vector<std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (std::count(line.begin(), line.end(), '|') == 3) rows.push_back(line);
    return rows;
  }

  static inline fakedocker::TempDir* dir_ = nullptr;
  static inline std::string pid_, socket_, skip_, failure_;
};

TEST_F(RealDaemon, AgentLogsEveryContainerAsTheDaemonReportsIt) {
  auto rows = ps();
  ASSERT_GE(rows.size(), 2u);
  int port = testsupport::FreePort();
  // The API version is set here; the other test leaves it out, and there the agent ends with the
  // daemon's refusal.
  Agent agent({.env = {{"PORT", std::to_string(port)},
                       {"DOCKER_HOST", "unix://" + socket_},
                       {"DOCKER_API_VERSION", "1.41"}}});
  ASSERT_TRUE(agent.WaitForPort(port));
  ASSERT_TRUE(agent.WaitForStderr("Status: ", 20s)) << agent.Stderr();
  // Every container's line is written with one write: give the last a moment.
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    // Stderr is read again in full each time, so lines from the round before would count twice.
    // The rounds add up to about 5 s.
    lines.clear();
    for (const auto& m : Messages(agent.Stderr()))
      if (m.starts_with("Info: ID: ")) lines.push_back(m);
    if (lines.size() >= rows.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Must hold before the loop below, which uses one index for both lists and so also expects the
  // agent to keep the order of `ps`.
  ASSERT_EQ(lines.size(), rows.size()) << agent.Stderr();
  const std::regex line("^Info: ID: ([0-9a-f]{12})  Name: (/[^ ]+)  Image: ([^ ]+)  Status: (.+)$");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    std::vector<std::string> f;
    std::istringstream in(rows[i]);
    for (std::string field; std::getline(in, field, '|');) f.push_back(field);
    // The rows carry full IDs because of --no-trunc, while the agent logs the first 12 digits.
    EXPECT_EQ(m[1].str(), f[0].substr(0, 12));
    // The command line lists names without the leading slash that the agent logs.
    EXPECT_EQ(m[2].str(), "/" + f[1]);
    EXPECT_EQ(m[3].str(), f[2]);
    // Only checked for being there: a status tells elapsed time and may change between the two
    // listings.
    EXPECT_FALSE(m[4].str().empty());
  }
  EXPECT_TRUE(agent.Running());  // serving goes on after the inventory
  EXPECT_EQ(testsupport::Exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                .rfind("HTTP/1.1 200", 0),
            0u);
}

TEST_F(RealDaemon, ItsRefusalOfTheNegotiatedVersionIsFatal) {
  int port = testsupport::FreePort();
  Agent agent({.env = {{"PORT", std::to_string(port)}, {"DOCKER_HOST", "unix://" + socket_}}});
  // The agent must end by itself with status 1; the refusal is then its last message.
  EXPECT_EQ(agent.WaitExit(30s), 1);
  auto msgs = Messages(agent.Stderr());
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(
      msgs.back().starts_with("Error: Failed to list containers: Error response from daemon: "))
      << msgs.back();
  // Longer than the bare prefix, so some text of the daemon's own follows it, whatever its
  // wording.
  EXPECT_GT(msgs.back().size(),
            std::string("Error: Failed to list containers: Error response from daemon: ").size());
}

}  // namespace
