// Stalls that the agent must contain: clients that pipeline without ever
// reading, and a standard error that nobody drains. Neither may keep the agent
// from serving other connections, and the log must come out whole once it
// can be written again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "support/agent.hpp"
#include "support/http.hpp"
#include "support/logtext.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Agent;
using testsupport::Connect;
using testsupport::ReadAnswer;
using testsupport::SendAll;

constexpr const char* kGet = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The first two CPUs this test may run on: two serving threads, so that a
// stall cannot hide behind a dozen idle ones.
std::string twoCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::string list;
  for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (found++ ? "," : "") + std::to_string(cpu);
  }
  return list;
}

// Waits up to `limit` for readable data (or an end) on `fd`.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Twenty connections pipeline 20,000 requests each and never read: their
// answers (some 6 MB a connection, beyond what the kernel buffers on both
// sides hold) fill the agent's send buffers and the agent stops reading them.
// A new client is served all the same (each answer within 5 s: "at all",
// not "fast").
TEST(Stall, ClientsThatNeverReadDoNotHoldUpOthers) {
  int port = testsupport::FreePort();
  Agent agent({.env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "Warn"}}, .cpus = twoCpus()});
  ASSERT_TRUE(agent.WaitForPort(port));
  ASSERT_TRUE(agent.WaitForInventory());

  constexpr int kStalled = 20;
  constexpr int kRequests = 20'000;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Before connect, so that the window offered to the agent stays small.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    stalled.push_back(fd);
  }
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += kGet;

  std::atomic<bool> stop{false}, settled{false};
  std::thread sender([&] {
    std::vector<std::size_t> sent(stalled.size(), 0);
    int idleRounds = 0;
    auto end = Clock::now() + 60s;
    while (!stop && Clock::now() < end) {
      std::vector<pollfd> want;
      for (std::size_t i = 0; i < stalled.size(); ++i)
        if (sent[i] < burst.size()) want.push_back({stalled[i], POLLOUT, 0});
      // Everything sent, or not a byte taken in ten rounds in a row (half a
      // second at least): the agent has stopped reading them.
      if (want.empty()) break;
      poll(want.data(), want.size(), 50);
      std::size_t round = 0;
      for (std::size_t i = 0; i < stalled.size(); ++i) {
        if (sent[i] >= burst.size()) continue;
        ssize_t n = send(stalled[i], burst.data() + sent[i], burst.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) {
          sent[i] += static_cast<std::size_t>(n);
          round += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          sent[i] = burst.size();  // the agent gave up on it: fine
        }
      }
      idleRounds = round == 0 ? idleRounds + 1 : 0;
      if (idleRounds >= 10) settled = true;
    }
    settled = true;
  });
  // Until the sender has sent what the agent takes, within 15 s.
  for (auto end = Clock::now() + 15s; !settled && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(settled) << "the agent still reads the stalled connections after 15 s";

  int fd = Connect(port, false, 5s);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendAll(fd, kGet));
    EXPECT_TRUE(startsWith(ReadAnswer(fd), "HTTP/1.1 200 OK\r\n")) << "request " << i;
  }
  close(fd);
  for (int i = 0; i < 3; ++i) {
    int one = Connect(port, false, 5s);
    ASSERT_GE(one, 0);
    SendAll(one, kGet);
    EXPECT_TRUE(startsWith(ReadAnswer(one), "HTTP/1.1 200 OK\r\n")) << "new connection " << i;
    close(one);
  }

  stop = true;
  sender.join();
  for (int s : stalled) {
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
  }
  EXPECT_TRUE(agent.Running());
}

// Standard error is a pipe that nobody reads. Requests that log (GET /health
// at Info) come to a halt once it is full; requests that log nothing (a 404,
// OPTIONS *) on other connections are still answered. Once the pipe is read
// again the halted requests are answered and every line comes out whole, each
// request's lines in their order, none lost.
TEST(Stall, UndrainedStandardErrorHaltsOnlyWhatLogs) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Small, so that a few dozen requests fill it.
  fcntl(pipeFds[0], F_SETPIPE_SZ, 16384);
  const int capacity = fcntl(pipeFds[0], F_GETPIPE_SZ);
  int port = testsupport::FreePort();
  Agent agent({.env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "Info"}},
               .cpus = twoCpus(),
               .stderrFd = pipeFds[1]});
  close(pipeFds[1]);
  const int logFd = pipeFds[0];
  ASSERT_TRUE(agent.WaitForPort(port));
  ASSERT_TRUE(agent.WaitForInventory());

  // Sequential GET /health on a few connections until none is answered within
  // a second: then each has one request waiting for the log.
  struct Halted {
    int fd;
    int answered = 0;
    bool waiting = false;
  };
  std::vector<Halted> halted;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(port, false, 10s);
    ASSERT_GE(fd, 0);
    halted.push_back({fd});
  }
  int sent = 0;
  auto fillEnd = Clock::now() + 30s;
  auto allWaiting = [&] {
    for (const auto& h : halted)
      if (!h.waiting) return false;
    return true;
  };
  while (!allWaiting() && sent < 20'000 && Clock::now() < fillEnd) {
    for (auto& h : halted) {
      if (h.waiting) continue;
      ASSERT_TRUE(SendAll(h.fd, kGet));
      ++sent;
      if (readable(h.fd, 1s)) {
        ASSERT_TRUE(startsWith(ReadAnswer(h.fd), "HTTP/1.1 200 OK\r\n"));
        ++h.answered;
      } else {
        h.waiting = true;
      }
    }
  }
  ASSERT_TRUE(allWaiting()) << sent << " GET /health answered with standard error undrained";
  int queued = 0;
  ioctl(logFd, FIONREAD, &queued);
  // Full but for less than a line's room.
  EXPECT_GT(queued, capacity - 512) << "pipe of " << capacity << " bytes";

  struct Probe {
    const char* name;
    const char* request;
    const char* status;
  } probes[] = {
      {"GET /nope", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  // Several new connections each, so that every serving thread gets some.
  for (const auto& p : probes) {
    for (int i = 0; i < 4; ++i) {
      int fd = Connect(port, false, 5s);
      ASSERT_GE(fd, 0);
      SendAll(fd, p.request);
      std::string answer = ReadAnswer(fd);  // within the 5 s receive limit
      close(fd);
      if (!startsWith(answer, p.status)) {
        ADD_FAILURE() << p.name << " not answered on new connection " << i << ": "
                      << answer.substr(0, 80);
        break;  // one is enough; the next would only wait as long
      }
    }
  }

  // Drain from here on, beside the reads below.
  std::mutex mu;
  std::string log;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[65536];
    for (auto end = Clock::now() + 60s; !stop && Clock::now() < end;) {
      if (!readable(logFd, 50ms)) continue;
      ssize_t n = read(logFd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      log.append(buf, static_cast<std::size_t>(n));
    }
  });
  // The waiting request of each connection, then one more.
  std::map<int, int> getsByPort;  // client port -> GET /health answered
  for (auto& h : halted) {
    if (readable(h.fd, 10s)) {
      EXPECT_TRUE(startsWith(ReadAnswer(h.fd), "HTTP/1.1 200 OK\r\n"));
      ++h.answered;
      SendAll(h.fd, kGet);
      if (startsWith(ReadAnswer(h.fd), "HTTP/1.1 200 OK\r\n")) ++h.answered;
    } else {
      ADD_FAILURE() << "a halted request was not answered once the log was drained";
    }
    getsByPort[localPort(h.fd)] = h.answered;
  }
  int expectedGets = 0;
  for (const auto& h : halted) expectedGets += h.answered;
  // Until every answered request's lines are there, the last one whole (they
  // may trail the answer; a request's GET line is its last).
  const std::string getLine = "Info: GET /health HTTP/1.1 from 127.0.0.1:";
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    {
      std::lock_guard lock(mu);
      int n = 0;
      for (std::size_t at = log.find(getLine); at != std::string::npos;
           at = log.find(getLine, at + 1))
        ++n;
      if (n >= expectedGets && !log.empty() && log.back() == '\n') break;
    }
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  drain.join();
  close(logFd);
  for (auto& h : halted) close(h.fd);

  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << "the log ends inside a line";
  auto lines = testsupport::SplitLines(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(testsupport::WithoutPrefix(lines[0]), "Log level set to: Info");
  EXPECT_EQ(testsupport::WithoutPrefix(lines[1]), "Info: Application starting...");
  EXPECT_EQ(testsupport::WithoutPrefix(lines[2]),
            "Info: Application started on port " + std::to_string(port));

  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+:\d+: )");
  static const std::regex request(
      R"(Info: (Assigned UUID to request!|CORS check called\.\.\.|GET /health HTTP/1\.1 from 127\.0\.0\.1:(\d+)) \(([0-9a-f-]{36})\))");
  // Per request identifier, the lines seen so far: 1 Assigned, 2 CORS, 3 GET.
  std::map<std::string, int> stage;
  std::map<int, int> getsLogged;
  int bad = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::smatch m;
    bool whole = std::regex_search(line, m, prefix, std::regex_constants::match_continuous);
    // A second prefix inside means two lines ran into each other.
    std::string rest = whole ? m.suffix().str() : line;
    if (!whole || std::regex_search(rest, prefix)) {
      if (++bad <= 5) ADD_FAILURE() << "line " << i << " is not whole: " << line;
      continue;
    }
    if (i < 3) continue;
    std::smatch r;
    if (!std::regex_match(rest, r, request)) {
      if (++bad <= 5) ADD_FAILURE() << "line " << i << " is unexpected: " << line;
      continue;
    }
    int want = r[1].str()[0] == 'A' ? 1 : r[1].str()[0] == 'C' ? 2 : 3;
    int& seen = stage[r[3].str()];
    if (seen + 1 != want && ++bad <= 5)
      ADD_FAILURE() << "line " << i << " out of its request's order: " << line;
    seen = want;
    if (want == 3) ++getsLogged[std::stoi(r[2].str())];
  }
  for (const auto& [id, seen] : stage)
    EXPECT_EQ(seen, 3) << "request " << id << " is missing lines";
  EXPECT_EQ(getsLogged, getsByPort) << "GET /health lines per client port against its answers";
  EXPECT_TRUE(agent.Running());
}

}  // namespace
