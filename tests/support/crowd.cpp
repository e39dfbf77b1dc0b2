/*
 * Runs a flood of clients through a single epoll loop that tops up the open connections, handles
 * ready sockets and sweeps out late ones. Each connection sends through pushOut, reads through
 * pullIn and ends in finish, which erases its map entry. After finish the Conn reference is dead,
 * so callers must leave it alone. The map and the tally are shared by all these steps, and each
 * outcome is counted just before finish is called.
 */
#include "support/crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace crowd {
namespace {

using Clock = std::chrono::steady_clock;

// Stages only move forward. kReading is skipped when a half-closing client expects no answers, and
// kAwaitingClose is reached only by half-closing clients.
enum class Stage { kConnecting, kSending, kReading, kAwaitingClose };

struct Conn {
  int index = 0;
  Client client;
  Stage stage = Stage::kConnecting;
  std::size_t sent = 0;
  std::string inbox;
  int answers = 0;
  Clock::time_point deadline;
};

// Only the haystack is lowered, so the needle must be lower case already. The match must end at or
// before `to`.
std::size_t findNoCase(const std::string& hay, std::string_view needle, std::size_t from,
                       std::size_t to) {
  if (to < needle.size()) return std::string::npos;
  for (std::size_t i = from; i + needle.size() <= to; ++i) {
    std::size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k])
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string::npos;
}

}  // namespace

// An answer whose body is still short stays in `data` for the next call. With Content-Length: 5
// and only "hel" after the head, 3 < 5 stops the loop; once "lo" arrives the answer is taken.
// Without the field the body counts as empty.
int TakeAnswers(std::string& data, const std::string& okStatus, long& good) {
  int taken = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t headEnd = data.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    headEnd += 4;
    std::size_t length = 0;
    std::size_t cl = findNoCase(data, "\r\ncontent-length:", pos, headEnd);
    // 17 is the length of the needle, line break and colon included; strtoul skips the space after
    // it.
    if (cl != std::string::npos) length = std::strtoul(data.c_str() + cl + 17, nullptr, 10);
    if (data.size() - headEnd < length) break;
    if (data.compare(pos, okStatus.size(), okStatus) == 0) ++good;
    ++taken;
    pos = headEnd + length;
  }
  data.erase(0, pos);
  return taken;
}

long RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back so that the result is the limit in force, even if the raise was refused.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  // Unlimited is reported as 1048576, because the raw value does not fit a long.
  return lim.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(lim.rlim_cur);
}

Tally Flood(const FloodOptions& options, const std::function<Client(int)>& plan) {
  Tally tally;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    tally.timedOut = true;
    return tally;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));

  std::unordered_map<int, Conn> open;  // by descriptor
  const auto floodEnd = Clock::now() + options.total;
  auto finish = [&](int fd, Conn& c) {
    // Lingering for zero seconds makes close drop unsent data and send a RST instead of a FIN.
    if (c.client.ending == Ending::kReset) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    open.erase(fd);
  };
  // Sends what is left; then half-closes, ends or starts reading.
  auto pushOut = [&](int fd, Conn& c) {
    while (c.sent < c.client.send.size()) {
      ssize_t n =
          send(fd, c.client.send.data() + c.sent, c.client.send.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket buffer is full. The stage stays kSending and epoll reports the socket again
      // when it has room; `sent` marks where to resume.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ++tally.short_;  // the peer went away before it had the request
      finish(fd, c);
      return;
    }
    if (c.client.ending == Ending::kHalfClose) shutdown(fd, SHUT_WR);
    // A client that wants no answers is done once its bytes are handed to the kernel, unless it
    // half-closes and must still see the peer's end.
    if (c.client.answers == 0 && c.client.ending != Ending::kHalfClose) {
      ++tally.complete;
      finish(fd, c);
      return;
    }
    c.stage = c.client.answers == 0 ? Stage::kAwaitingClose : Stage::kReading;
    // Interest moves from writing to reading; a socket with room to write would otherwise wake the
    // loop on every round.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  };
  auto pullIn = [&](int fd, Conn& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.inbox.append(buf, static_cast<std::size_t>(n));
        int got = TakeAnswers(c.inbox, options.okStatus, tally.goodAnswers);
        c.answers += got;
        tally.answers += got;
        // A half-closing client with all its answers goes on reading, since it is complete only
        // when the peer closes too.
        if (c.stage == Stage::kReading && c.answers >= c.client.answers) {
          if (c.client.ending != Ending::kHalfClose) {
            ++tally.complete;
            finish(fd, c);
            return;
          }
          c.stage = Stage::kAwaitingClose;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // EOF or an error: the peer has ended the connection.
      if (c.stage == Stage::kAwaitingClose)
        ++tally.complete;
      else
        ++tally.short_;
      finish(fd, c);
      return;
    }
  };

  int next = 0;
  auto lastSweep = Clock::now();
  std::vector<epoll_event> events(256);
  while ((next < options.count || !open.empty()) && Clock::now() < floodEnd) {
    // A client whose socket or connect fails at once is counted and not retried; the loop goes on
    // to the next index.
    while (next < options.count && static_cast<int>(open.size()) < options.concurrency) {
      int i = next++;
      ++tally.started;
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++tally.connectFailed;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && errno != EINPROGRESS) {
        ++tally.connectFailed;
        close(fd);
        continue;
      }
      // References into an unordered_map survive rehashing, so `c` stays valid until its own entry
      // is erased.
      Conn& c = open[fd];
      c.index = i;
      c.client = plan(i);
      c.deadline = Clock::now() + options.perClient;
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // The 20 ms cap lets the sweep and the total limit be checked even when no socket is ready.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int k = 0; k < n; ++k) {
      int fd = events[static_cast<std::size_t>(k)].data.fd;
      auto it = open.find(fd);
      if (it == open.end()) continue;
      Conn& c = it->second;
      if (c.stage == Stage::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // Readiness only says that the connect attempt has ended; SO_ERROR tells whether it
        // succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ++tally.connectFailed;
          finish(fd, c);
          continue;
        }
        c.stage = Stage::kSending;
      }
      if (c.stage == Stage::kSending)
        pushOut(fd, c);
      else
        pullIn(fd, c);
    }
    auto now = Clock::now();
    if (now - lastSweep >= 50ms) {
      lastSweep = now;
      // Collected first, because finish erases from the map and would invalidate the iteration.
      std::vector<int> late;
      for (auto& [fd, c] : open)
        if (now >= c.deadline) late.push_back(fd);
      for (int fd : late) {
        Conn& c = open[fd];
        if (c.stage == Stage::kConnecting)
          ++tally.connectFailed;
        else if (c.stage == Stage::kAwaitingClose)
          ++tally.notClosed;
        else
          ++tally.short_;
        finish(fd, c);
      }
    }
  }
  if (next < options.count || !open.empty()) tally.timedOut = true;
  // Clients cut off by the total limit are closed without an outcome, so the outcome counts may
  // add up to less than `started`.
  while (!open.empty()) {
    auto it = open.begin();
    finish(it->first, it->second);
  }
  close(ep);
  return tally;
}

}  // namespace crowd
