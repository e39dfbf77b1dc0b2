// hostagent-probe as a health check sees it: run as a process, against the
// real agent and against loopback servers that refuse, fail or stay silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.hpp"
#include "support/target.hpp"

#ifndef HOSTAGENT_PROBE
#error "HOSTAGENT_PROBE must name the built probe"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A default-made one is also what runProbe returns when it cannot make its pipes, so exitCode -1
// with both texts empty covers that case too. The codes 126 and 127 come from the forked child,
// not from the probe.
struct ProbeRun {
  int exitCode = -1;  // -1: killed, did not end by itself
  std::string stdoutText, stderrText;
  std::chrono::milliseconds elapsed{};
};

// Reads until end of file or an error. On a pipe, end of file comes only once every write end is
// closed, so the caller must have closed its own copies and the child must be gone, or this
// blocks.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs the probe with exactly `env` (plus PATH) in `cwd`, killing it after 10 s.
ProbeRun runProbe(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd = "/") {
  int out[2], err[2];
  // Close-on-exec keeps the child's spare pipe ends from outliving execve, and keeps these
  // descriptors out of other programs the tests start.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> envText{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The first word of this command becomes argv[0] and the path given to execve, which does not
  // search PATH.
  std::vector<std::string> argText = testsupport::TargetCommand(HOSTAGENT_PROBE);
  argText.insert(argText.end(), args.begin(), args.end());
  // The pointers lead into the strings of argText and envText, so both vectors must be complete by
  // now: a later push_back could move the strings. Both pointer lists end with the null that
  // execve requires.
  std::vector<char*> argv, envp;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 stay open in
    // the probe while the originals close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Only the child changes directory, so the test process keeps its own. Leaving through _exit
    // skips the exit handlers and the buffered output copied from the parent.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // With these write ends still open in the parent, drain would never see end of file.
  close(out[1]);
  close(err[1]);
  ProbeRun run;
  int status = 0;
  bool ended = false;
  // Looks every 5 ms, so elapsed can exceed the probe's real time by about that much. The pipes
  // are read only after the probe has ended, so its output has to fit in their buffers.
  while (Clock::now() - start < 10s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!ended) {
    // The second waitpid blocks until the killed child is reaped. By then its pipe ends are closed
    // too, which lets drain finish.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.stdoutText = drain(out[0]);
  run.stderrText = drain(err[0]);
  close(out[0]);
  close(err[0]);
  // A probe that died from a signal of its own also keeps exitCode -1, because WIFEXITED is false
  // for it.
  if (ended && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

// A loopback listener. With an answer, it serves one connection: reads the
// request head, keeps it, writes the answer and closes. Without one, it never
// accepts: connections complete in the backlog and get no answer.
class CannedServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. When any
  // of these calls fails, port() stays 0 and no thread starts. The socket listens before the
  // constructor returns, so a probe started right afterwards can connect even if the thread has
  // not reached accept4 yet.
  explicit CannedServer(std::string answer = {}) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    if (!answer_.empty()) thread_ = std::thread([this] { serveOne(); });
  }
  // serveOne notices stop_ within one 50 ms poll. The join comes before the close so that the
  // thread never uses a descriptor that is already closed.
  ~CannedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // The request head the server read (valid once the probe has ended).
  std::string request() {
    // The join orders the thread's writes to request_ before this read. It does not set stop_, so
    // it waits until a client has connected; a second call finds nothing to join and returns the
    // same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serveOne() {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 when 50 ms pass without a connection, the only result that keeps waiting. A
    // pending connection or an error ends the loop.
    while (!stop_ && poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // After 5 s without data read returns -1 and the loop below ends, so a client that never
    // completes its head cannot hold up the join for good.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    // Searches all the text collected so far, so a blank line split between two reads is still
    // found.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    (void)!write(c, answer_.data(), answer_.size());
    close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string request_;
};

// The agent and the probe get the same PORT, and success must be silent on both outputs.
TEST(ProbeTest, HealthyAgentOnThePortOfTheEnvironment) {
  const int port = testsupport::FreePort();
  testsupport::Agent agent({.env = {{"PORT", std::to_string(port)}}});
  ASSERT_TRUE(agent.WaitForPort(port)) << agent.Stderr();

  ProbeRun run = runProbe({}, {{"PORT", std::to_string(port)}});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(run.stderrText, "");
  EXPECT_EQ(run.stdoutText, "");
  // The agent saw exactly the probe's request.
  EXPECT_TRUE(agent.WaitForStderr("GET /health HTTP/1.1 from 127.0.0.1:")) << agent.Stderr();
}

// One port has the agent behind it and the other has no listener, so the exit code tells which
// source the probe obeyed: 0 for the live port, 1 for the closed one.
TEST(ProbeTest, ArgumentWinsOverEnvironmentAndEnvironmentOverDotEnv) {
  const int port = testsupport::FreePort();
  const int closed = testsupport::FreePort();
  testsupport::Agent agent({.env = {{"PORT", std::to_string(port)}},
                            .envFile = "PORT=" + std::to_string(closed) + "\n"});
  ASSERT_TRUE(agent.WaitForPort(port)) << agent.Stderr();

  EXPECT_EQ(runProbe({std::to_string(port)}, {{"PORT", std::to_string(closed)}}).exitCode, 0);
  EXPECT_EQ(runProbe({std::to_string(closed)}, {{"PORT", std::to_string(port)}}).exitCode, 1);
  // In the agent's directory, whose .env names the closed port.
  EXPECT_EQ(runProbe({}, {{"PORT", std::to_string(port)}}, agent.dir()).exitCode, 0);
  // With no argument and no PORT, only .env is left, and the closed port it names makes the probe
  // fail. This shows that the run before it succeeded because of its environment.
  EXPECT_EQ(runProbe({}, {}, agent.dir()).exitCode, 1);
}

TEST(ProbeTest, PortFromDotEnvOfTheWorkingDirectory) {
  // The agent takes its port from .env, and so does the probe run beside it.
  const int port = testsupport::FreePort();
  // The comment line, the export prefix and the single quotes all have to be understood, by the
  // agent to listen on this port and by the probe to find it.
  testsupport::Agent agent(
      {.envFile = "# the agent's file\nexport PORT='" + std::to_string(port) + "'\n"});
  ASSERT_TRUE(agent.WaitForPort(port)) << agent.Stderr();
  ProbeRun run = runProbe({}, {}, agent.dir());
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
}

TEST(ProbeTest, RefusedConnectionFailsAtOnce) {
  const int closed = testsupport::FreePort();
  ProbeRun run = runProbe({}, {{"PORT", std::to_string(closed)}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.stderrText, "hostagent-probe: connect 127.0.0.1:" + std::to_string(closed) +
                                ": Connection refused\n");
  // A refusal has to be reported without waiting for the time limit that a silent server runs
  // into.
  EXPECT_LT(run.elapsed, 1000ms);
}

// Each server answers a single connection, so every probe run needs a CannedServer of its own.
TEST(ProbeTest, OnlyA200IsHealthy) {
  CannedServer unhealthy("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  ProbeRun run = runProbe({std::to_string(unhealthy.port())}, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.stderrText.find("HTTP/1.1 503 Service Unavailable"), std::string::npos)
      << run.stderrText;
  const std::string request = unhealthy.request();
  EXPECT_TRUE(request.starts_with("GET /health HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(unhealthy.port()) + "\r\n"),
            std::string::npos)
      << request;

  CannedServer healthy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(runProbe({std::to_string(healthy.port())}, {}).exitCode, 0);

  // Not HTTP at all, and a peer that closes without a word.
  CannedServer garbage("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_EQ(runProbe({std::to_string(garbage.port())}, {}).exitCode, 1);
}

TEST(ProbeTest, SilentServerTimesOut) {
  CannedServer silent;  // accepts in its backlog, never answers
  ASSERT_GT(silent.port(), 0);
  // The kernel completes the handshake from the backlog, so connecting succeeds and it is the wait
  // for an answer that has to run out.
  ProbeRun run = runProbe({std::to_string(silent.port())}, {});
  EXPECT_EQ(run.exitCode, 1) << "killed after " << run.elapsed.count() << " ms";
  // The lower bound shows that the probe really waited. The upper one lies well under the 10 s
  // after which runProbe kills it, so the probe must have given up by itself.
  EXPECT_GE(run.elapsed, 1500ms);
  EXPECT_LT(run.elapsed, 5000ms);
  EXPECT_NE(run.stderrText.find("Connection timed out"), std::string::npos) << run.stderrText;
}

TEST(ProbeTest, PortsMustBeNumbers) {
  // 0 and 65536 lie just outside the range 1 to 65535, and "80x" shows that a valid number with a
  // tail is refused as a whole.
  for (const char* bad : {"http", "0", "65536", "80x", "-1"}) {
    SCOPED_TRACE(bad);
    ProbeRun run = runProbe({}, {{"PORT", bad}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.stderrText, std::string("hostagent-probe: not a port number: \"") + bad + "\"\n");
  }
}

}  // namespace
