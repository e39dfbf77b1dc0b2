// logContainers in a child process against the fake daemon: the lines it
// writes, and the fatal lines and exit status when the list cannot be had.
#include "main/inventory.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "dockerclient/fake_docker.hpp"
#include "sevrank/log.hpp"
#include "support/child.hpp"
#include "support/logtext.hpp"

namespace {

using fakedocker::FakeServer;
using Lines = std::vector<std::string>;

// The Docker variables of the machine running the tests must not leak in.
std::map<std::string, std::string> cleanEnv(std::map<std::string, std::string> env) {
  for (const char* name :
       {"DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_API_VERSION", "HTTP_PROXY", "http_proxy",
        "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "LOG_LEVEL"}) {
    env.try_emplace(name, testsupport::kUnset);
  }
  return env;
}

testsupport::ChildResult runInventory(const std::map<std::string, std::string>& env) {
  return testsupport::RunInChild(
      [] {
        sevrank::SetupLogs();
        logContainers();
      },
      cleanEnv(env));
}

// The messages of the lines after "Log level set to: ...".
Lines messages(const testsupport::ChildResult& r) {
  Lines all = testsupport::Messages(r.stderrText);
  if (!all.empty() && all.front().starts_with("Log level set to: ")) all.erase(all.begin());
  return all;
}

class InventoryTest : public testing::Test {
 protected:
  std::unique_ptr<FakeServer> daemon(std::string listBody, std::string apiVersion = "1.47") {
    auto fake = FakeServer::OnUnixSocket(tmp_ / "docker.sock",
                                         fakedocker::DaemonScript(apiVersion, std::move(listBody)));
    EXPECT_TRUE(fake->ok());
    return fake;
  }
  fakedocker::TempDir tmp_;
};

TEST_F(InventoryTest, LogsOneLinePerContainerInTheDaemonsOrder) {
  auto fake = daemon(R"json([
    {"Id":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
     "Names":["/web","/other/alias"],"Image":"nginx:1.25","State":"running","Status":"Up 2 hours"},
    {"Id":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
     "Names":[],"Image":"busybox","Status":"Exited (0) 3 days ago"},
    {"Id":"abc","Image":"tiny:1","Status":"Created"},
    {"Id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "Names":["/100% %s \"odd\""],"Image":"sha256:beef","Status":"Up 1 second (Paused)"}
  ])json");
  auto r = runInventory({{"DOCKER_HOST", fake->Address()}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(messages(r),
            (Lines{
                "Info: ID: 0123456789ab  Name: /web  Image: nginx:1.25  Status: Up 2 hours",
                "Info: ID: fedcba987654  Name:   Image: busybox  Status: Exited (0) 3 days ago",
                "Info: ID: abc  Name:   Image: tiny:1  Status: Created",
                "Info: ID: aaaaaaaaaaaa  Name: /100% %s \"odd\"  Image: sha256:beef  Status: Up 1 "
                "second (Paused)",
            }));
  // Each line ends with the format's own line feed and no other.
  EXPECT_TRUE(r.stderrText.ends_with("(Paused)\n"));
  EXPECT_EQ(r.stderrText.find("\n\n"), std::string::npos);
  EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
}

TEST_F(InventoryTest, NoContainersNoLines) {
  for (const char* body : {"[]", "null"}) {
    SCOPED_TRACE(body);
    auto fake = daemon(body);
    auto r = runInventory({{"DOCKER_HOST", fake->Address()}});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(messages(r), Lines{});
  }
}

TEST_F(InventoryTest, AboveInfoTheRequestsAreStillSentButNothingIsLogged) {
  for (const char* level : {"Warn", "Error"}) {
    SCOPED_TRACE(level);
    auto fake = daemon(R"([{"Id":"0123456789abcdef","Names":["/a"],"Image":"i","Status":"s"}])");
    auto r = runInventory({{"DOCKER_HOST", fake->Address()}, {"LOG_LEVEL", level}});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(messages(r), Lines{});
    EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
  }
}

TEST_F(InventoryTest, FailuresEndTheProcessAtEveryLevel) {
  auto refusing = FakeServer::OnUnixSocket(tmp_ / "refusing.sock", [](const auto&) {
    return fakedocker::Answer(400, "Bad Request", {{"Content-Type", "application/json"}},
                              R"({"message":"client version 1.52 is too new"})");
  });
  ASSERT_TRUE(refusing->ok());
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"bad address",
       {{"DOCKER_HOST", "npipe:////./pipe/docker_engine"}},
       "Error: Failed to create Docker client: protocol not available"},
      {"bad version",
       {{"DOCKER_API_VERSION", "1"}, {"LOG_LEVEL", "Error"}},
       "Error: Failed to create Docker client: invalid API version (1): must be formatted "
       "<major>.<minor>"},
      {"error answer",
       {{"DOCKER_HOST", refusing->Address()}},
       "Error: Failed to list containers: Error response from daemon: client version 1.52 is too "
       "new"},
      {"error answer above Info",
       {{"DOCKER_HOST", refusing->Address()}, {"LOG_LEVEL", "Warn"}},
       "Error: Failed to list containers: Error response from daemon: client version 1.52 is too "
       "new"},
      {"no daemon",
       {{"DOCKER_HOST", "unix://" + (tmp_ / "none.sock")}},
       "Error: Failed to list containers: failed to connect to the docker API at unix://" +
           (tmp_ / "none.sock") +
           "; check if the path is correct and if the daemon is running: connect to " +
           (tmp_ / "none.sock") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runInventory(c.env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(messages(r), Lines{c.expected});
  }
}

TEST(InventoryDefaultTest, TheDefaultSocketIsNamedWhenItIsMissing) {
  if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a Docker socket exists here";
  auto r = runInventory({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(messages(r),
            Lines{"Error: Failed to list containers: failed to connect to the docker API at "
                  "unix:///var/run/docker.sock; check if the path is correct and if the daemon is "
                  "running: connect to /var/run/docker.sock: No such file or directory"});
}

}  // namespace
