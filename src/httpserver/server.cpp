// The server: its shards (one event loop and thread each), accepting from
// the one listening socket, and the choice of a thread for each connection.
//
// Each serving thread runs an event loop of its own, and its connections
// stay on it from their first request to close: a request never crosses
// threads, so no thread wakes another. Every loop watches the listening
// socket with EPOLLEXCLUSIVE, so that a new connection wakes one idle loop
// rather than all of them, and whichever is free takes it; one that holds
// more connections than another hands the new one over to the least loaded
// thread, so that keep-alive clients spread over the threads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/connection.hpp"
#include "httpserver/eventloop.hpp"
#include "httpserver/httpserver.hpp"
#include "httpserver/listener.hpp"
#include "httpserver/shard.hpp"
#include "linewriter/linewriter.hpp"

namespace httpserver {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{5};
constexpr milliseconds kMaxPause{1000};
// Connections taken in a row before the thread turns to its other work: while
// clients connect as fast as they are served, the queue of the listening
// socket never empties, and a loop that drains it would starve the requests
// of the connections that it has already taken.
constexpr int kAcceptBurst = 8;
// Each loop costs two descriptors (epoll, eventfd), which an agent under a
// low open-file limit cannot spare without end on a large host.
constexpr unsigned kMaxShards = 8;
constexpr std::uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;
// The connection count of a shard whose thread could not start.
constexpr int kNeverChosen = 1 << 30;

// Failures of accept that concern one pending connection or a passing
// shortage of resources; serving goes on after a pause.
bool temporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string errorText(int err) {
  return std::system_category().message(err);
}

// Owns a descriptor on its way to another thread: closed if it never arrives.
struct PendingFd {
  int fd;
  explicit PendingFd(int f) noexcept : fd(f) {}
  PendingFd(PendingFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PendingFd& operator=(PendingFd&&) = delete;
  ~PendingFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct Server::Impl {
  Impl(Listener l, std::string_view addr, httpmsg::HandlerRef h)
      : listener(l), address(addr), handler(h) {}

  // The listening socket's watcher in one shard's loop.
  struct Acceptor final : EventLoop::Watcher {
    Acceptor() noexcept
        : Watcher([](Watcher* w, std::uint32_t) noexcept {
            auto* a = static_cast<Acceptor*>(w);
            a->server->acceptSome(*a->shard);
          }) {}
    Impl* server = nullptr;
    Shard* shard = nullptr;
  };

  void acceptOn(Shard& shard) noexcept;
  bool startThread(Shard& shard) noexcept;
  void acceptSome(Shard& shard) noexcept;
  void pauseAccepting(Shard& shard, int err) noexcept;
  Shard& leastLoaded(Shard& mine) noexcept;
  void handOver(Shard& to, int fd, const sockaddr_storage& peer) noexcept;
  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) return;
    failed = true;
    failure = std::move(text);
    cv.notify_all();
  }

  // Set before any thread starts, and never changed.
  const Listener listener;
  const std::string address;
  const httpmsg::HandlerRef handler;
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::unique_ptr<Acceptor>> acceptors;

  // The pause after a failed accept is one for all threads: a shortage of
  // descriptors hits every thread's accept alike, and one line per failure
  // is enough.
  std::mutex pauseMutex;
  Clock::time_point pausedUntil{};
  milliseconds nextPause = kFirstPause;
  std::atomic<bool> backingOff{false};

  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;
  std::string failure;
};

// Has `shard`'s loop accept on the listener.
void Server::Impl::acceptOn(Shard& shard) noexcept {
  if (int err = shard.loop.Watch(listener.fd, kListenEvents, shard.acceptor)) {
    fail("accept tcp " + address + ": " + errnoText(err));
  }
}

// Runs `shard`'s loop on a thread of its own; false when the thread cannot
// be made. That shard is then never chosen for a connection: its acceptor no
// longer watches (its loop never ran, so this thread may still change it),
// and its count stays too high to be the least.
bool Server::Impl::startThread(Shard& shard) noexcept {
  try {
    shard.thread = std::thread([loop = &shard.loop] { loop->Run(); });
    return true;
  } catch (const std::system_error& e) {
    shard.loop.Unwatch(listener.fd);
    shard.live.store(kNeverChosen, std::memory_order_relaxed);
    linewriter::Printf(linewriter::Here(), "http: cannot start a serving thread: %s", e.what());
    return false;
  }
}

// Takes the pending connections, a few at a time; the listening socket is
// level-triggered, so the rest wake the loop again after its other events.
// accept4 makes the new socket non-blocking and close-on-exec in the same
// call, and gives the peer's address.
void Server::Impl::acceptSome(Shard& shard) noexcept {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (!temporary(err)) {
        shard.loop.Unwatch(listener.fd);
        fail("accept tcp " + address + ": " + errnoText(err));
        return;
      }
      pauseAccepting(shard, err);
      return;
    }
    if (backingOff.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(pauseMutex);
      nextPause = kFirstPause;
      backingOff.store(false, std::memory_order_relaxed);
    }
    Shard& to = leastLoaded(shard);
    to.live.fetch_add(1, std::memory_order_relaxed);
    if (&to == &shard) {
      Connection::Start(shard, fd, peer, handler);
    } else {
      handOver(to, fd, peer);
    }
  }
}

// Stops this thread's accepting until the common pause is over; the first
// thread to meet a failure starts the pause and writes its line.
void Server::Impl::pauseAccepting(Shard& shard, int err) noexcept {
  const auto now = Clock::now();
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(pauseMutex);
    if (now >= pausedUntil) {
      const milliseconds pause = nextPause;
      pausedUntil = now + pause;
      nextPause = std::min(pause * 2, kMaxPause);
      backingOff.store(true, std::memory_order_relaxed);
      linewriter::Printf(linewriter::Here(), "http: Accept error: %v; retrying in %v",
                         errorText(err), pauseText(pause));
    }
    until = pausedUntil;
  }
  shard.loop.Unwatch(listener.fd);
  try {
    shard.loop.After(std::chrono::ceil<milliseconds>(until - now), makeJob([this, &shard] {
                       shard.loop.Watch(listener.fd, kListenEvents, shard.acceptor);
                     }));
  } catch (const std::bad_alloc&) {
    // No memory for the timer: accept again at once rather than never.
    linewriter::Printf(linewriter::Here(), "http: no memory to pause accepting; going on");
    shard.loop.Watch(listener.fd, kListenEvents, shard.acceptor);
  }
}

// The thread that should serve a new connection: the accepting one, unless
// it holds more than two connections over the least loaded one.
Shard& Server::Impl::leastLoaded(Shard& mine) noexcept {
  Shard* least = &mine;
  const int mineLive = mine.live.load(std::memory_order_relaxed);
  int fewest = mineLive;
  for (const auto& other : shards) {
    const int n = other->live.load(std::memory_order_relaxed);
    if (n < fewest) {
      least = other.get();
      fewest = n;
    }
  }
  return mineLive > fewest + 2 ? *least : mine;
}

// Counted on `to` already; set up on its thread. A connection still on its
// way when the server goes away is closed.
void Server::Impl::handOver(Shard& to, int fd, const sockaddr_storage& peer) noexcept {
  try {
    to.loop.Box()->Post(makeJob([this, &to, pending = PendingFd(fd), peer]() mutable {
      Connection::Start(to, std::exchange(pending.fd, -1), peer, handler);
    }));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    to.live.fetch_sub(1, std::memory_order_relaxed);
    linewriter::Printf(linewriter::Here(), "http: no memory to hand a connection over; closed");
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& s = *impl_;
  for (auto& sh : s.shards) sh->loop.Stop();
  for (auto& sh : s.shards) {
    if (sh->thread.joinable()) sh->thread.join();
  }
  for (auto& sh : s.shards) Connection::CutAll(*sh);
  s.shards.clear();
  if (s.listener.fd >= 0) ::close(s.listener.fd);
}

result::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                       httpmsg::HandlerRef handler) {
  result::Result<Listener> l = openListener(address);
  if (!l) return l.failure();
  // TCP_NODELAY on the listening socket: accepted sockets inherit it.
  const int one = 1;
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(*l, address, handler)));
}

unsigned short Server::Port() const {
  return impl_->listener.port;
}

void Server::Start(unsigned threads) {
  Impl& s = *impl_;
  if (!s.shards.empty() || s.failed) return;
  const unsigned count = std::clamp(threads, 1u, kMaxShards);
  for (unsigned i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    auto acceptor = std::make_unique<Impl::Acceptor>();
    acceptor->server = &s;
    acceptor->shard = shard.get();
    shard->acceptor = acceptor.get();
    if (!shard->loop.Valid()) {
      s.fail("accept tcp " + s.address + ": " + errnoText(shard->loop.Error()));
      s.shards.clear();
      s.acceptors.clear();
      return;
    }
    s.shards.push_back(std::move(shard));
    s.acceptors.push_back(std::move(acceptor));
  }
  // Each loop watches the socket before its thread starts, so it accepts
  // from its first round. The server serves while one thread does.
  for (auto& sh : s.shards) s.acceptOn(*sh);
  bool serving = false;
  for (auto& sh : s.shards) serving = s.startThread(*sh) || serving;
  if (!serving) s.fail("start serving thread: none could be made");
}

std::string Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->failed; });
  return impl_->failure;
}

}  // namespace httpserver
