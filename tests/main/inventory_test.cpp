// logContainers in a process of its own against the fake daemon: the lines
// it writes, and the fatal lines and exit status when the list cannot be had.
//
// The process is spawned, not forked: the fake daemon's threads hold locks
// that a forked copy of this process could never take.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "dockerclient/fake_docker.hpp"
#include "support/target.hpp"

#ifndef HOSTAGENT_INVENTORY_RUNNER
#error "HOSTAGENT_INVENTORY_RUNNER must name the inventory_runner program"
#endif

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using fakedocker::FakeServer;
using Lines = std::vector<std::string>;

// The defaults describe a process that never started or was ended by a signal. exitCode means
// something only when exited is true.
struct Run {
  bool exited = false;
  int exitCode = -1;
  std::string stderrText;
};

// The variables that the inventory reads; those of the machine running the
// tests must not leak in, so each is either given or removed.
const std::set<std::string> kOurs = {
    "DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_API_VERSION", "HTTP_PROXY", "http_proxy",
    "HTTPS_PROXY", "https_proxy",      "NO_PROXY",           "no_proxy",   "LOG_LEVEL"};

// Runs the inventory program with the given variables and collects its standard error until it
// closes. Failures to start it are returned in the result, not thrown, so callers check exited
// first.
Run runInventory(const std::map<std::string, std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // The name is the part before the first equals sign; an entry without one is compared whole.
    if (!kOurs.contains(std::string(kv.substr(0, kv.find('='))))) vars.emplace_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into the strings of vars, so vars must be complete by now: a later
  // push_back could move the strings and leave the pointers dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = testsupport::TargetCommand(HOSTAGENT_INVENTORY_RUNNER);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  // Both arrays need a closing null pointer, which is how posix_spawn finds their ends.
  argv.push_back(nullptr);

  Run run;
  int fds[2];
  // Close-on-exec keeps the two pipe descriptors out of the new program. The copy that dup2 makes
  // as standard error does not carry the flag, so that one stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why rc and not errno is turned into text
  // below. It takes argv[0] as a path and does not search PATH.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    run.stderrText = std::string("posix_spawn: ") + std::strerror(rc);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  // Reads until end of file. That can come only because the parent has closed its own write end
  // above; otherwise the pipe would still have a writer after the child is gone.
  for (;;) {
    // Worked out anew on each round, so the 60 seconds cover the whole run and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After the kill, waitpid reports a signal, so exited stays false and the caller's ASSERT_TRUE
    // fails.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.stderrText.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reached after a normal end and after a kill alike, so the child is reaped in both cases. A
  // signal that interrupts the wait just repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

// The messages of the log lines (after "DATE TIME FILE:LINE: "), without the
// first one, "Log level set to: ...".
Lines messages(const Run& r) {
  Lines out;
  std::string_view text = r.stderrText;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The last line may lack a line feed, and then the extra one would go past the end, which
    // remove_prefix does not allow.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    std::size_t at = 0;
    // Steps over the date and the time by passing two blanks, which leaves at on the file name.
    for (int blanks = 0; blanks < 2 && at != std::string_view::npos; ++blanks) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    // Looks for a colon followed by a blank, so the colon between file and line number is passed
    // over: "D T a.cpp:5: Info: x" gives "Info: x".
    std::size_t colon = at == std::string_view::npos ? at : line.find(": ", at);
    // A line without the prefix is kept whole, so unexpected output shows up in the comparison
    // instead of being lost.
    out.emplace_back(colon == std::string_view::npos ? line : line.substr(colon + 2));
  }
  if (!out.empty() && out.front().starts_with("Log level set to: ")) out.erase(out.begin());
  return out;
}

class InventoryTest : public testing::Test {
 protected:
  // Starts a fake daemon on a socket in the test's own directory. It answers with listBody as the
  // container list and apiVersion as its version. The caller must keep the returned pointer for as
  // long as the program runs.
  std::unique_ptr<FakeServer> daemon(std::string listBody, std::string apiVersion = "1.47") {
    auto fake = FakeServer::OnUnixSocket(tmp_ / "docker.sock",
                                         fakedocker::DaemonScript(apiVersion, std::move(listBody)));
    EXPECT_TRUE(fake->ok());
    return fake;
  }
  fakedocker::TempDir tmp_;
};

TEST_F(InventoryTest, LogsOneLinePerContainerInTheDaemonsOrder) {
  // The four entries cover an identifier cut to 12 characters, one that is shorter and stays
  // whole, the first of several names, an empty and an absent name list, and a name with percent
  // signs that must not be taken as a format.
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
  // The ping comes first, and the version the daemon gives, 1.47, appears in the path of the
  // second request.
  EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
}

TEST_F(InventoryTest, NoContainersNoLines) {
  // A JSON null in place of the list counts as no containers and not as an error.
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
    // A container is listed on purpose: with an empty list the missing lines would prove nothing
    // about the level.
    auto fake = daemon(R"([{"Id":"0123456789abcdef","Names":["/a"],"Image":"i","Status":"s"}])");
    auto r = runInventory({{"DOCKER_HOST", fake->Address()}, {"LOG_LEVEL", level}});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(messages(r), Lines{});
    EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
  }
}

TEST_F(InventoryTest, FailuresEndTheProcessAtEveryLevel) {
  // This daemon answers each request with 400, the ping included, yet the expected message names
  // the listing as the step that failed.
  auto refusing = FakeServer::OnUnixSocket(tmp_ / "refusing.sock", [](const auto&) {
    return fakedocker::Answer(400, "Bad Request", {{"Content-Type", "application/json"}},
                              R"({"message":"client version 1.52 is too new"})");
  });
  ASSERT_TRUE(refusing->ok());
  // The first two cases fail while the client is being created, before a daemon is needed; the
  // others fail at the listing. Two of them raise LOG_LEVEL above Info to show that the fatal line
  // still comes through.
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
    // The whole list is compared, so the fatal line must be the single message after the threshold
    // line.
    EXPECT_EQ(messages(r), Lines{c.expected});
  }
}

TEST(InventoryDefaultTest, TheDefaultSocketIsNamedWhenItIsMissing) {
  // F_OK asks only whether the path exists. With a socket there the program could reach a real
  // daemon, and the outcome would depend on the machine.
  if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a Docker socket exists here";
  // The empty map still removes DOCKER_HOST and the other listed variables, so the program falls
  // back to its default address.
  auto r = runInventory({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(messages(r),
            Lines{"Error: Failed to list containers: failed to connect to the docker API at "
                  "unix:///var/run/docker.sock; check if the path is correct and if the daemon is "
                  "running: connect to /var/run/docker.sock: No such file or directory"});
}

}  // namespace
