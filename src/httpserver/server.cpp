// The server: its shards (one event loop and thread each), accepting from
// the one listening socket, and the choice of a thread for each connection.
//
// Each serving thread runs an event loop of its own, and a request never
// crosses threads. Every loop watches the listening socket with
// EPOLLEXCLUSIVE, so that a new connection wakes one idle loop rather than
// all of them, and the thread that accepts a connection serves it. Between
// requests, the shards move connections: together on one thread while the
// load is light, apart once a thread is full (balance.hpp).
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

#include "httpserver/detail/connection.hpp"
#include "httpserver/detail/eventloop.hpp"
#include "httpserver/detail/listener.hpp"
#include "httpserver/detail/shard.hpp"
#include "httpserver/httpserver.hpp"
#include "linewriter/linewriter.hpp"

namespace httpserver {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{5};
constexpr milliseconds kMaxPause{1000};
// Connections taken each time the listening socket is ready. One: the socket
// is level-triggered, so the loop's next wait, which it makes anyway, finds
// the rest at once. Taking a few in a row ended every round with an accept4
// that found none, most of all where a new connection comes for each
// request and two threads take turns at the queue. While clients connect as
// fast as they are served, the queue never empties, and a loop that drained
// it would starve the requests of the connections that it has taken.
constexpr int kAcceptBurst = 1;
// Each loop costs two descriptors (epoll, eventfd), which an agent under a
// low open-file limit cannot spare without end on a large host.
constexpr unsigned kMaxShards = 8;
constexpr std::uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;
// TCP keep-alive of every accepted connection: the first probe after 15 s
// without traffic, then one every 15 s, and the connection is dropped after 9
// unanswered ones, two and a half minutes after a peer vanished without FIN
// or reset (power lost, a route gone, a NAT that forgot). The idle time and
// interval are those of the usual HTTP server's listener; its count is the
// kernel's default, set here so that a host's own default cannot stretch it.
// A live idle client answers the probes and stays: this limits no idle
// connection's time.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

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

}  // namespace

struct Server::Impl {
  Impl(Listener l, std::string_view addr, httpmsg::HandlerRef h, Options o)
      : options(o), listener(l), address(addr), handler(h) {}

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
  void startThread(Shard& shard) noexcept;
  void serve(Shard& shard) noexcept;
  void loopFailed(Shard& shard, int err) noexcept;
  void lost(const std::string& why) noexcept;
  void acceptSome(Shard& shard) noexcept;
  void pauseAccepting(Shard& shard, int err) noexcept;
  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) return;
    failed = true;
    failure = std::move(text);
    cv.notify_all();
  }

  const Options options;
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

  // Shards that serve no more: their thread could not start or their loop failed.
  std::atomic<std::size_t> lostShards{0};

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

// Runs `shard`'s loop on a thread of its own. A thread that cannot be made
// leaves the others serving: its shard is then never chosen for a connection
// (its acceptor no longer watches, as its loop never ran, so this thread may
// still change it; and it never counts as serving).
void Server::Impl::startThread(Shard& shard) noexcept {
  try {
    shard.thread = std::thread([this, &shard] { serve(shard); });
  } catch (const std::system_error& e) {
    shard.loop.Unwatch(listener.fd);
    linewriter::Printf(linewriter::Here(), "http: cannot start a serving thread: %s", e.what());
    lost(std::string("start serving thread: ") + e.what());
  }
}

// Runs `shard`'s loop on the calling thread until the server ends it or it
// fails.
void Server::Impl::serve(Shard& shard) noexcept {
  shard.serving.store(true, std::memory_order_relaxed);
  if (int err = shard.loop.Run()) loopFailed(shard, err);
}

// A loop whose wait for events failed (only a broken epoll descriptor fails
// so) serves nothing more: it is never chosen again, what was on its way to
// it is closed (its mailbox refuses work from then on), and its connections
// are closed rather than left open with no one to serve them; their clients
// see the end and may connect again, to the threads that still serve. The
// operator reads one line. Once no thread serves, serving has failed for
// good, as when accepting fails.
void Server::Impl::loopFailed(Shard& shard, int err) noexcept {
  shard.serving.store(false, std::memory_order_relaxed);
  const int closed = Connection::CutAll(shard);
  linewriter::Printf(linewriter::Here(),
                     "http: a serving thread stopped: epoll_wait: %v; %d connections closed",
                     errorText(err), closed);
  lost("epoll_wait: " + errnoText(err));
}

void Server::Impl::lost(const std::string& why) noexcept {
  if (lostShards.fetch_add(1, std::memory_order_acq_rel) + 1 == shards.size()) {
    fail("serve: no serving thread left: " + why);
  }
}

// Takes a pending connection; the listening socket is level-triggered, so the
// rest wake the loop again after its other events.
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
    shard.live.fetch_add(1, std::memory_order_relaxed);
    Connection::Start(shard, fd, peer, handler);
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
                                                       httpmsg::HandlerRef handler,
                                                       Options options) {
  result::Result<Listener> l = openListener(address);
  if (!l) return l.failure();
  // Set on the listening socket, for the accepted sockets inherit them: no
  // call per connection. TCP_NODELAY: each answer leaves at once.
  // SO_OOBINLINE: a byte sent as urgent data stays in the stream where the
  // client put it, as ordinary data, rather than being taken out of it; the
  // request is judged on the bytes that were sent, as it would be where
  // something on the way clears the urgent flag. Keep-alive: above.
  const int one = 1;
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  const int probes = kKeepAliveProbes;
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(l->fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(l->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(*l, address, handler, options)));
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
    shard->lingerTime = s.options.lingerTime;
    shard->lingerTimeout = s.options.lingerTimeout;
    if (!shard->loop.Valid()) {
      s.fail("accept tcp " + s.address + ": " + errnoText(shard->loop.Error()));
      s.shards.clear();
      s.acceptors.clear();
      return;
    }
    shard->all = &s.shards;
    shard->index = i;
    s.shards.push_back(std::move(shard));
    s.acceptors.push_back(std::move(acceptor));
  }
  // Each loop watches the socket before its thread starts, so it accepts
  // from its first round. The server serves while one thread does; once
  // none can, lost() ends serving.
  for (auto& sh : s.shards) s.acceptOn(*sh);
  for (auto& sh : s.shards) s.startThread(*sh);
}

std::string Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->failed; });
  return impl_->failure;
}

}  // namespace httpserver
