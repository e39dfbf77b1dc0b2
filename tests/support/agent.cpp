/*
 * Starts the binary under test as a child process in a temporary directory and lets a test watch
 * it from outside. The constructor does the whole start: directory, fake daemon if the caller set
 * no DOCKER_HOST, argument and environment arrays, then the fork; a failure on the way leaves its
 * text in startFailure_ and pid_ at -1. The waits poll every 5 ms until a deadline. WaitExit keeps
 * the reaped status in status_, which tells the destructor whether a process is left to kill.
 */
#include "support/agent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dockerclient/fake_docker.hpp"
#include "support/target.hpp"

#ifndef HOSTAGENT_BIN
#error "HOSTAGENT_BIN must name the built binary"
#endif

namespace testsupport {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

std::string AgentBinary() {
  return HOSTAGENT_BIN;
}

// Held rather than only tried: a port that was tried and let go could be
// given to another test's agent in the meantime; the agent of this test then
// failed to bind, and the test talked to that other one.
int FreePort() {
  int port = fakedocker::HeldLoopbackPort();
  return port > 0 ? port : -1;
}

Agent::Agent(AgentOptions options) {
  // The fake daemon's socket lives in here.
  dir_ = fakedocker::MakeShortTempDir("ha-agent.");
  if (dir_.empty()) {
    startFailure_ = "cannot make a temporary directory for the agent";
    return;
  }
  if (options.envFile) writeFile(dir_ + "/.env", *options.envFile);
  // A DOCKER_HOST from the caller, even an empty one, leaves docker_ null, and WaitForInventory
  // then returns false at once.
  if (!options.env.count("DOCKER_HOST")) {
    docker_ = fakedocker::FakeServer::OnUnixSocket(dir_ + "/docker.sock",
                                                   fakedocker::DaemonScript("1.47", "[]"));
    if (!docker_->ok()) {
      startFailure_ = "the fake daemon cannot listen on " + dir_ + "/docker.sock";
      return;
    }
    options.env["DOCKER_HOST"] = docker_->Address();
  }
  std::vector<std::string> env;
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  // The pointers go into the strings of env, so env must be complete first: a later push_back
  // could move them. Both arrays are built before the fork, so the child has nothing to allocate.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = AgentBinary();
  std::vector<std::string> args;
  // This assignment replaces args, so it has to come first. With cpus "0,1" the command is taskset
  // -c 0,1, then the launcher's words, then the target command.
  if (!options.cpus.empty()) args = {"/usr/bin/taskset", "-c", options.cpus};
  args.insert(args.end(), options.launcher.begin(), options.launcher.end());
  for (std::string& word : TargetCommand(bin)) args.push_back(std::move(word));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string errPath = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // An exit code of 126 or 127 from the child shows up in WaitExit, not in StartFailure, which
    // stays empty once the fork succeeded.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    int err = options.stderrFd >= 0
                  ? options.stderrFd
                  : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    // Lowered only after the opens above, which a small limit could make fail; descriptors already
    // open stay usable.
    if (options.maxFiles) {
      rlimit lim{static_cast<rlim_t>(*options.maxFiles), static_cast<rlim_t>(*options.maxFiles)};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Close everything else the test process holds.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) startFailure_ = std::string("fork: ") + std::strerror(errno);
}

Agent::~Agent() {
  // A set status_ means the pid was reaped and may belong to another process by now, so it must
  // not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  docker_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Agent::Stderr() const {
  std::ifstream in(dir_ + "/stderr", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Agent::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // The file is read from its start each round, so a needle that arrives in two writes is still
    // found.
    if (Stderr().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Agent::WaitForPort(int port, std::chrono::milliseconds limit) const {
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another. The agent sees the successful probe as a connection that closes without sending
    // anything.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<int> Agent::WaitExit(std::chrono::milliseconds limit) {
  if (status_ || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3, an end by SIGKILL gives -9. The value is kept because waitpid can
      // reap a child only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool Agent::Running() {
  return pid_ > 0 && !WaitExit(0ms).has_value();
}

bool Agent::WaitForInventory(std::chrono::milliseconds limit) const {
  if (!docker_) return false;
  auto listed = [&] {
    for (const auto& line : docker_->RequestLines())
      if (line.find("/containers/json") != std::string::npos) return true;
    return false;
  };
  // The agent ends each of its connections to the daemon once it has read
  // the whole answer; after the list's, the inventory has nothing left to read.
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // With three connections made and two ended the wait goes on, even if the list was already
    // asked for.
    if (listed() && docker_->EndedByClient() == docker_->Connections()) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace testsupport
