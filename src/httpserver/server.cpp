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

// The handler of a server that has not opened its socket: never called, as
// nothing is accepted before Open gives the real one.
void unopened(httpmsg::ResponseWriter&, const httpmsg::Request&) {}

}  // namespace

struct Server::Impl {
  Impl() = default;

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
  void acceptSome(Shard& shard) noexcept;
  void pauseAccepting(Shard& shard, int err) noexcept;
  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) return;
    failed = true;
    failure = std::move(text);
    cv.notify_all();
  }

  // Set once, by Open; the loops read them only after they were told to
  // accept, through their mailbox or before their threads started.
  Listener listener;
  std::string address;
  httpmsg::HandlerRef handler = unopened;
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::unique_ptr<Acceptor>> acceptors;

  // The pause after a failed accept is one for all threads: a shortage of
  // descriptors hits every thread's accept alike, and one line per failure
  // is enough.
  std::mutex pauseMutex;
  Clock::time_point pausedUntil{};
  milliseconds nextPause = kFirstPause;
  std::atomic<bool> backingOff{false};

  FirstAnswer firstAnswer;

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
// (its acceptor never watches, and it never counts as serving).
void Server::Impl::startThread(Shard& shard) noexcept {
  try {
    shard.thread = std::thread([sh = &shard] {
      sh->serving.store(true, std::memory_order_relaxed);
      sh->loop.Run();
    });
  } catch (const std::system_error& e) {
    linewriter::Printf(linewriter::Here(), "http: cannot start a serving thread: %s", e.what());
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
  // The first thread starts the others: joined first, it has set them all.
  if (!s.shards.empty() && s.shards[0]->thread.joinable()) s.shards[0]->thread.join();
  for (auto& sh : s.shards) {
    if (sh->thread.joinable()) sh->thread.join();
  }
  for (auto& sh : s.shards) Connection::CutAll(*sh);
  s.shards.clear();
  if (s.listener.fd >= 0) ::close(s.listener.fd);
}

std::unique_ptr<Server> Server::New() {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>()));
}

result::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                       httpmsg::HandlerRef handler) {
  std::unique_ptr<Server> server = New();
  result::Result<unsigned short> port = server->Open(address, handler);
  if (!port) return port.failure();
  return server;
}

result::Result<unsigned short> Server::Open(std::string_view address, httpmsg::HandlerRef handler) {
  Impl& s = *impl_;
  if (s.listener.fd >= 0) {
    return result::Failure{"listen tcp " + std::string(address) + ": already listening on " +
                           s.address};
  }
  result::Result<Listener> l = openListener(address);
  if (!l) return l.failure();
  // TCP_NODELAY on the listening socket: accepted sockets inherit it.
  const int one = 1;
  ::setsockopt(l->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s.listener = *l;
  s.address = std::string(address);
  s.handler = handler;
  // Threads that run already are told through their mailbox, which orders
  // the listener's fields before their first accept.
  for (auto& sh : s.shards) {
    Shard* shard = sh.get();
    shard->loop.Box()->Post(makeJob([&s, shard] { s.acceptOn(*shard); }));
  }
  return s.listener.port;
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
    shard->firstAnswer = &s.firstAnswer;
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
  // A socket opened before the threads: they accept on it from their first
  // round. One opened later is announced through their mailboxes (Open).
  if (s.listener.fd >= 0) {
    for (auto& sh : s.shards) s.acceptOn(*sh);
  }
  // Making a thread costs its maker 50-100 µs here (its stack, clone, the
  // first wake-up of another processor), so the caller makes one, which
  // serves once it has made the rest.
  try {
    s.shards[0]->thread = std::thread([&s] {
      s.shards[0]->serving.store(true, std::memory_order_relaxed);
      for (std::size_t i = 1; i < s.shards.size(); ++i) s.startThread(*s.shards[i]);
      s.shards[0]->loop.Run();
    });
  } catch (const std::system_error& e) {
    s.fail(std::string("start serving thread: ") + e.what());
  }
}

bool Server::WaitFirstAnswer(std::chrono::milliseconds limit) {
  return impl_->firstAnswer.Wait(limit);
}

std::string Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->failed; });
  return impl_->failure;
}

}  // namespace httpserver
