// Crowds of loopback clients that leave their mark on a server after they are
// gone, for bench/aftermath.sh:
//   crowd PORT burst N [CONCURRENCY]      each connects, GET /health, reads the answer, closes
//   crowd PORT slowloris N SECONDS        N connections trickle an endless head, then close
//   crowd PORT hangup N [CONCURRENCY]     each sends "GET /hea" and closes: even ones FIN, odd RST
//   crowd PORT pipeline N [CONCURRENCY]   each sends three GET /health, shutdown(SHUT_WR),
//                                         reads the three answers and waits for the server's FIN
// Prints one line of counts on standard output. Exits 1 when no client got
// through at all (no server there), else 0: what the server did is the result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/crowd.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGet = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void printTally(const char* what, int count, const crowd::Tally& t, Clock::time_point t0) {
  std::printf(
      "%s: %d clients, %d complete, %d short, %d not closed by the server, %d failed to "
      "connect, %ld answers (%ld 200), %.2f s%s\n",
      what, count, t.complete, t.short_, t.notClosed, t.connectFailed, t.answers, t.goodAnswers,
      secondsSince(t0), t.timedOut ? " (time limit reached)" : "");
}

// Every connection open at once, each sending a few bytes of a head that never
// ends every 100 ms: the server holds them all, with whatever it allocates for
// a request under way.
int slowloris(int port, int count, int seconds) {
  constexpr std::size_t kStep = 3;
  std::string head = "GET /health HTTP/1.1\r\nHost: bench\r\n";
  // Long enough that the blank line that would end it is never reached.
  while (head.size() < static_cast<std::size_t>(seconds) * 10 * kStep + 64)
    head += "X-Slow: " + std::to_string(head.size()) + "\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto t0 = Clock::now();
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::vector<std::size_t> sent(fds.size(), 0);
  std::vector<bool> gone(fds.size(), false);
  int closedByServer = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto tick = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (gone[i] || sent[i] + kStep > head.size()) continue;
      ssize_t n = send(fds[i], head.data() + sent[i], kStep, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        gone[i] = true;
        ++closedByServer;
      }
    }
    // A server that closes a slow connection may answer it first (408, 431): drop that.
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (gone[i]) continue;
      char buf[4096];
      ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone[i] = true;
        ++closedByServer;
      }
    }
    std::this_thread::sleep_until(tick + 100ms);
  }
  for (int fd : fds) close(fd);
  std::printf(
      "slowloris: %d connections held for %d s, %d closed by the server, %d failed to "
      "connect, %.2f s\n",
      static_cast<int>(fds.size()), seconds, closedByServer, failed, secondsSince(t0));
  return fds.empty() ? 1 : 0;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s PORT burst|hangup|pipeline N [CONCURRENCY]\n"
               "       %s PORT slowloris N SECONDS\n",
               self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  int port = std::atoi(argv[1]);
  std::string mode = argv[2];
  int count = std::atoi(argv[3]);
  long files = crowd::RaiseFileLimit();
  if (mode == "slowloris") {
    if (argc != 5) return usage(argv[0]);
    if (count + 64 > files) {
      std::fprintf(stderr, "%d connections need more than the %ld open files allowed\n", count,
                   files);
      return 2;
    }
    return slowloris(port, count, std::atoi(argv[4]));
  }
  crowd::FloodOptions options;
  options.port = port;
  options.count = count;
  options.concurrency = argc > 4 ? std::atoi(argv[4]) : 500;
  options.concurrency = static_cast<int>(std::min<long>(options.concurrency, files - 64));
  options.perClient = 10s;
  options.total = 300s;
  std::function<crowd::Client(int)> plan;
  if (mode == "burst") {
    plan = [](int) { return crowd::Client{kGet, 1, crowd::Ending::kFin}; };
  } else if (mode == "hangup") {
    plan = [](int i) {
      return crowd::Client{"GET /hea", 0, i % 2 ? crowd::Ending::kReset : crowd::Ending::kFin};
    };
  } else if (mode == "pipeline") {
    const std::string three = std::string(kGet) + kGet + kGet;
    // The server's FIN should follow the third answer at once; 5 s is far beyond that.
    options.perClient = 5s;
    plan = [three](int) { return crowd::Client{three, 3, crowd::Ending::kHalfClose}; };
  } else {
    return usage(argv[0]);
  }
  auto t0 = Clock::now();
  crowd::Tally t = crowd::Flood(options, plan);
  printTally(mode.c_str(), count, t, t0);
  return t.connectFailed == t.started ? 1 : 0;
}
