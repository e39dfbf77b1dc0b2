// Runs the built hostagent binary as a process in a directory of its own; the
// tests talk to it with the HTTP client of support/http.hpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakedocker {
class FakeServer;
}

namespace testsupport {

using namespace std::chrono_literals;

// FreePort is a loopback port for an agent: free, and held for it until the
// test process ends, so that no other process is given it meanwhile.
int FreePort();

struct AgentOptions {
  // The whole environment of the process besides PATH (nothing else is inherited).
  // Without DOCKER_HOST the agent is pointed at a fake daemon of its own that
  // lists no container.
  std::map<std::string, std::string> env;
  // Contents of ".env" in its working directory; nullopt: no ".env" at all.
  std::optional<std::string> envFile = std::string();
  // Soft and hard RLIMIT_NOFILE for the process, when set.
  std::optional<int> maxFiles;
  // Run the binary through `taskset -c` with this CPU list, when set.
  std::string cpus;
  // Command words before the binary (and its emulator): a program that runs
  // it in namespaces of its own, say. pid() is then that program's.
  std::vector<std::string> launcher;
  // When set, standard error is this descriptor of the caller's (a pipe's
  // write end, say) instead of the file that Stderr() reads; the caller keeps
  // its own copy and closes it when it likes.
  int stderrFd = -1;
};

class Agent {
 public:
  explicit Agent(AgentOptions options);
  ~Agent();  // kills the process (by its pid) if it still runs
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Why the process could not be started (its directory, its fake daemon, the
  // fork); empty when it was.
  const std::string& StartFailure() const { return startFailure_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // The text the process has written to its standard error so far (empty with stderrFd).
  std::string Stderr() const;
  // Waits until standard error contains `needle`.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds limit = 10s) const;
  // Waits until the port accepts connections.
  bool WaitForPort(int port, std::chrono::milliseconds limit = 10s) const;
  // The exit status, or nullopt when it still runs after `limit` (or ended by a signal: -signal).
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 10s);
  bool Running();
  // Waits until the agent's own fake daemon was asked for the container list
  // and the agent has read the answer and ended the connection.
  bool WaitForInventory(std::chrono::milliseconds limit = 10s) const;

 private:
  std::string dir_;
  std::string startFailure_;
  std::unique_ptr<fakedocker::FakeServer> docker_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The path of the built binary.
std::string AgentBinary();

}  // namespace testsupport
