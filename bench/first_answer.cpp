// Start-up of built agents: from the spawn of the process to the end of its
// first answered GET /health. The
// binaries given take turns, start after start, so that a change of the
// machine's load meets all of them alike.
//
//   first_answer [-n STARTS] BINARY...
//
// Each start gets a directory of its own with an empty .env, a free loopback
// port and a Docker socket that does not exist: the inventory, which runs
// only after the first answer, then ends the agent, which is killed (by its
// pid) in any case once it has answered. Prints per binary the median and the
// 10th and 90th percentiles in milliseconds. (Its resident memory is not
// taken here: at that moment the inventory is starting, and how far it has
// come changes the figure by half a megabyte.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// One GET /health on a new connection, read to its end; false when the port
// is not open yet or the answer is no 200.
bool answered(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
    ok = answer.starts_with("HTTP/1.1 200 ");
  }
  close(fd);
  return ok;
}

// Milliseconds from the spawn to the answer; negative when there was none.
double startOnce(const std::string& binary, const std::filesystem::path& dir) {
  const int port = freePort();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PORT=" + std::to_string(port),
                                  "DOCKER_HOST=unix://" + (dir / "none.sock").string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  double ms = -1;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ms;
  // Bounded: an agent that does not answer within two seconds counts as failed.
  const auto deadline = t0 + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    if (answered(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  return ms;
}

template <typename T>
T at(std::vector<T> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 300;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
    starts = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || starts < 1) {
    std::fprintf(stderr, "usage: %s [-n STARTS] BINARY...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> binaries;
  for (int i = first; i < argc; ++i)
    binaries.push_back(std::filesystem::absolute(argv[i]).string());
  char tmpl[] = "/tmp/first-answer-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / ".env").close();

  std::vector<std::vector<double>> ms(binaries.size());
  int failed = 0;
  for (int i = 0; i < starts; ++i) {
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      const double m = startOnce(binaries[b], dir);
      if (m < 0) {
        ++failed;
        continue;
      }
      ms[b].push_back(m);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("| binary | starts | median ms | p10 ms | p90 ms |\n");
  std::printf("|---|---|---|---|---|\n");
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    if (ms[b].empty()) continue;
    std::printf("| %s | %zu | %.2f | %.2f | %.2f |\n", binaries[b].c_str(), ms[b].size(),
                at(ms[b], 0.5), at(ms[b], 0.1), at(ms[b], 0.9));
  }
  if (failed) std::fprintf(stderr, "%d starts did not answer within 2 s\n", failed);
  return failed ? 1 : 0;
}
