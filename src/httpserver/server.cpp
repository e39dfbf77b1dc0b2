#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/httpserver.hpp"
#include "httpserver/listener.hpp"
#include "httpserver/session.hpp"
#include "linewriter/linewriter.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The io_context's own executor rather than the type-erased one: it is one
// pointer wide, which keeps every socket and coroutine frame small.
using Executor = asio::io_context::executor_type;
// The stream socket, with access to its reactor registration for ReadWait.
class Socket : public asio::basic_stream_socket<tcp, Executor> {
 public:
  using asio::basic_stream_socket<tcp, Executor>::basic_stream_socket;
  Socket(Socket&&) noexcept = default;
  auto& registration() noexcept { return this->impl_.get_implementation(); }
};
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
// Completions as values: no exception is thrown for a failed operation.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});

constexpr std::chrono::milliseconds kFirstPause{5};
// Connections taken in a row before the thread turns to its other work: while
// clients connect as fast as they are served, the queue of the listening
// socket never empties, and a loop that drains it would starve the requests
// of the connections that it has already taken.
constexpr int kAcceptBurst = 8;
constexpr std::chrono::milliseconds kMaxPause{1000};

// Read buffers are lent to a connection only while it has received bytes to
// work on; an idle connection holds none. Each thread keeps its own stock,
// so lending takes no lock (a buffer may come back on another thread, which
// then keeps it).
constexpr std::uint32_t kReadBufferBytes = 8192;
constexpr std::uint32_t kMaxReadBufferBytes = kMaxHeadBytes + kReadBufferBytes;
constexpr std::size_t kStockSize = 16;
constexpr std::size_t kOutReserve = 4096;
constexpr std::size_t kMaxPooledOut = 64 * 1024;
// What a closing connection reads and drops at most while it waits for the
// client to close its side.
constexpr std::size_t kLingerBytes = 1024 * 1024;

struct Stock {
  std::vector<std::unique_ptr<char[]>> in;
  std::vector<std::string> out;
};

Stock& stock() {
  thread_local Stock s;
  return s;
}

std::unique_ptr<char[]> takeIn() {
  auto& v = stock().in;
  if (v.empty()) return std::unique_ptr<char[]>(new char[kReadBufferBytes]);
  std::unique_ptr<char[]> b = std::move(v.back());
  v.pop_back();
  return b;
}

void giveIn(std::unique_ptr<char[]>& b, std::uint32_t size) {
  auto& v = stock().in;
  if (size == kReadBufferBytes && v.size() < kStockSize) v.push_back(std::move(b));
  b.reset();
}

std::string takeOut() {
  auto& v = stock().out;
  if (v.empty()) {
    std::string s;
    s.reserve(kOutReserve);
    return s;
  }
  std::string s = std::move(v.back());
  v.pop_back();
  return s;
}

void giveOut(std::string& s) {
  auto& v = stock().out;
  if (s.capacity() <= kMaxPooledOut && v.size() < kStockSize) {
    s.clear();
    v.push_back(std::move(s));
  }
  std::string().swap(s);
}

// The received bytes of one connection that the session has not consumed.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& o) noexcept
      : data_(std::move(o.data_)), size_(o.size_), begin_(o.begin_), end_(o.end_) {}
  ReadBuffer& operator=(ReadBuffer&&) = delete;
  ~ReadBuffer() {
    if (data_) giveIn(data_, size_);
  }
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += static_cast<std::uint32_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Makes room at the end: a buffer from the stock, the unconsumed bytes
  // moved to the front, or a larger buffer for a long head.
  void prepare() {
    if (!data_) {
      data_ = takeIn();
      size_ = kReadBufferBytes;
      begin_ = end_ = 0;
    }
    if (end_ < size_) return;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (size_ < kMaxReadBufferBytes) {
      std::uint32_t bigger = std::min(size_ * 2, kMaxReadBufferBytes);
      std::unique_ptr<char[]> b(new char[bigger]);
      std::memcpy(b.get(), data_.get(), end_);
      giveIn(data_, size_);
      data_ = std::move(b);
      size_ = bigger;
    }
  }
  char* tail() { return data_.get() + end_; }
  std::size_t space() const { return size_ - end_; }
  void grew(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }
  // Gives the buffer back while it holds nothing.
  void release() {
    if (data_ && empty()) giveIn(data_, size_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Sends what the socket takes now; `failed` when the client is gone.
// MSG_NOSIGNAL: a vanished client must not raise SIGPIPE.
std::size_t sendNow(int fd, std::string_view data, bool& failed) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else {
      failed = !wouldBlock(errno);
      break;
    }
  }
  return sent;
}

// A connection's coroutine: it owns its frame, which ends with it. It is
// resumed straight from the completion handlers of Asio operations, so that
// an idle connection costs one frame and one pending wait, without the
// machinery that awaitable and co_spawn keep for each coroutine they run.
class Fiber {
 public:
  struct promise_type {
    Fiber get_return_object() noexcept {
      return Fiber(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };

  // A completion handler that resumes the coroutine, or destroys it when the
  // handler is dropped unrun (the io_context going away).
  class Resumer {
   public:
    Resumer(std::coroutine_handle<> h, bool* failed) noexcept : h_(h), failed_(failed) {}
    Resumer(Resumer&& o) noexcept : h_(std::exchange(o.h_, nullptr)), failed_(o.failed_) {}
    Resumer& operator=(Resumer&&) = delete;
    ~Resumer() {
      if (h_) h_.destroy();
    }
    void operator()(error_code ec = {}) {
      if (failed_) *failed_ = static_cast<bool>(ec);
      std::exchange(h_, nullptr).resume();
    }
    void release() noexcept { h_ = nullptr; }

   private:
    std::coroutine_handle<> h_;
    bool* failed_;
  };

  Fiber(Fiber&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ~Fiber() {
    if (h_) h_.destroy();
  }
  // Runs the coroutine now, on the calling thread, until its first wait.
  void Run() { std::exchange(h_, nullptr).resume(); }

 private:
  explicit Fiber(std::coroutine_handle<> h) : h_(h) {}
  std::coroutine_handle<> h_;
};

// Waiting for a socket to become readable without re-arming it. Asio's own
// wait re-registers the descriptor with epoll_ctl on every call. Sockets are
// registered edge-triggered once, so a wait needs no system call: the
// reactor's "speculative" flag for reads is set by every readiness edge and
// cleared when this wait completes ("exhausted"), so when it is clear no byte
// has arrived since the last wake and the wait is queued as it is; when it is
// set, the wait completes at once and the connection reads to find out.
class ReadWait final : public asio::detail::reactor_op {
 public:
  ReadWait() : reactor_op(error_code(), &perform, &complete) {}
  ReadWait(ReadWait&&) noexcept : ReadWait() {}  // only moved while no wait is under way

  void Start(asio::detail::reactor& reactor, Socket& sock, std::coroutine_handle<> h,
             bool* failed) noexcept {
    h_ = h;
    failed_ = failed;
    ec_ = error_code();
    auto& reg = sock.registration();
    reactor.start_op(asio::detail::reactor::read_op, reg.socket_, reg.reactor_data_, this, false,
                     true);
  }

 private:
  static status perform(reactor_op*) noexcept { return done_and_exhausted; }
  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<ReadWait*>(base);
    std::coroutine_handle<> h = std::exchange(op->h_, nullptr);
    if (!owner) {  // dropped unrun: the io_context is going away
      if (h) h.destroy();
      return;
    }
    *op->failed_ = static_cast<bool>(op->ec_);
    h.resume();
  }

  std::coroutine_handle<> h_;
  bool* failed_ = nullptr;
};

// One connection, from accept to close, as plain code that runs until the
// socket must be waited for; its coroutine only waits. Between requests it
// holds no buffer, so that an idle connection costs its socket, this object
// (in the coroutine's frame) and the pending wait.
class Connection {
 public:
  enum class Wait : std::uint8_t { kNone, kRead, kWrite };

  Connection(Socket sock, Session session, std::atomic<int>* live)
      : sock_(std::move(sock)),
        session_(std::move(session)),
        live_(live),
        reactor_(&asio::use_service<asio::detail::reactor>(sock_.get_executor().context())) {}
  Connection(Connection&& o) noexcept
      : sock_(std::move(o.sock_)),
        session_(std::move(o.session_)),
        in_(std::move(o.in_)),
        out_(std::move(o.out_)),
        live_(std::exchange(o.live_, nullptr)),
        reactor_(o.reactor_) {}
  ~Connection() {
    if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
  }

  // Reads, answers and sends as far as the socket allows; says what to wait
  // for next, kNone when the connection is over.
  Wait Advance();

  // co_await c.Until(w): resumes once the socket is ready (or failed).
  struct Until {
    Connection* c;
    Wait wait;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      if (wait == Wait::kRead) {
        // From here on the coroutine may be resumed: touch nothing.
        c->readWait_.Start(*c->reactor_, c->sock_, h, &c->waitFailed_);
        return;
      }
      Fiber::Resumer r(h, &c->waitFailed_);
      try {
        // From here on another thread may resume the coroutine: touch nothing.
        c->sock_.async_wait(wait == Wait::kWrite ? Socket::wait_write : Socket::wait_read,
                            std::move(r));
      } catch (...) {
        r.release();  // the coroutine is resumed with the exception instead
        throw;
      }
    }
    void await_resume() const noexcept {}
  };

 private:
  enum class Phase : std::uint8_t { kRead, kAnswer, kSend, kClose, kLinger };

  Socket sock_;
  Session session_;
  ReadBuffer in_;
  std::string out_;
  std::atomic<int>* live_;  // the connections of this connection's thread
  asio::detail::reactor* reactor_;
  ReadWait readWait_;
  std::size_t sent_ = 0;
  std::uint32_t dropped_ = 0;
  Phase phase_ = Phase::kRead;
  bool readAgain_ = true;  // a new connection's request has often arrived with it
  bool fed_ = false;       // the last Feed consumed bytes
  bool waitFailed_ = false;
};

Connection::Wait Connection::Advance() {
  if (waitFailed_) return Wait::kNone;
  const int fd = sock_.native_handle();
  for (;;) {
    switch (phase_) {
      case Phase::kRead: {
        in_.prepare();
        if (in_.space() == 0) return Wait::kNone;
        ssize_t n = ::recv(fd, in_.tail(), in_.space(), 0);
        if (n < 0) {
          if (!wouldBlock(errno)) return Wait::kNone;
          in_.release();
          return Wait::kRead;
        }
        if (n == 0) return Wait::kNone;  // the client closed its side
        readAgain_ = static_cast<std::size_t>(n) == in_.space();
        in_.grew(static_cast<std::size_t>(n));
        phase_ = Phase::kAnswer;
        break;
      }
      case Phase::kAnswer: {
        out_ = takeOut();
        std::size_t used = session_.Feed(in_.view(), out_);
        in_.consume(used);
        fed_ = used > 0;
        sent_ = 0;
        phase_ = Phase::kSend;
        break;
      }
      case Phase::kSend: {
        bool failed = false;
        sent_ += sendNow(fd, std::string_view(out_).substr(sent_), failed);
        if (failed) return Wait::kNone;
        if (sent_ < out_.size()) return Wait::kWrite;
        giveOut(out_);
        if (session_.Closing()) {
          phase_ = Phase::kClose;
        } else if (fed_ && !in_.empty()) {
          phase_ = Phase::kAnswer;  // more pipelined requests may be complete
        } else {
          phase_ = Phase::kRead;
          if (!readAgain_) {
            in_.release();
            return Wait::kRead;
          }
        }
        break;
      }
      case Phase::kClose: {
        // When the client may still be sending, the sending side is shut
        // first and what arrives is dropped until the client closes: closing
        // with unread bytes makes the kernel send a reset, and a reset can
        // destroy the answer before the client has read it.
        in_.release();
        int queued = 0;
        if (!session_.Lingering() && !(::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)) {
          return Wait::kNone;
        }
        ::shutdown(fd, SHUT_WR);
        phase_ = Phase::kLinger;
        break;
      }
      case Phase::kLinger: {
        while (dropped_ < kLingerBytes) {
          // MSG_TRUNC on TCP drops the bytes without copying them anywhere.
          // The kernel never writes to the buffer, but the sanitizers count
          // the call as a write of what it returns, so it is a real one of
          // the thread's own. Allocated on first use: as a thread-local array
          // it would be cleared, and so made resident, in every thread.
          constexpr std::size_t kDiscardBytes = 64 * 1024;
          thread_local std::unique_ptr<char[]> discard;
          if (!discard) discard.reset(new char[kDiscardBytes]);
          ssize_t n = ::recv(fd, discard.get(), kDiscardBytes, MSG_TRUNC | MSG_DONTWAIT);
          if (n > 0) {
            dropped_ += static_cast<std::uint32_t>(n);
          } else if (n < 0 && wouldBlock(errno)) {
            return Wait::kRead;
          } else {
            break;
          }
        }
        return Wait::kNone;
      }
    }
  }
}

Fiber serveConnection(Connection c) {
  try {
    for (auto w = c.Advance(); w != Connection::Wait::kNone; w = c.Advance()) {
      co_await Connection::Until{&c, w};
    }
  } catch (...) {
    // Out of memory for this connection: it ends, the others go on.
  }
}

// "127.0.0.1:45678" for an IPv4 client, also when it came through the IPv6
// socket; "[::1]:45678" for an IPv6 one.
std::size_t formatPeer(const sockaddr_storage& peer, char* out, std::size_t size) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&peer);
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
  int n = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    unsigned port = ntohs(a6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
      n = std::snprintf(out, size, "%s:%u", host, port);
    } else {
      ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
      if (a6->sin6_scope_id != 0) {
        std::size_t len = std::strlen(host);
        char name[IF_NAMESIZE];
        if (::if_indextoname(a6->sin6_scope_id, name)) {
          std::snprintf(host + len, sizeof host - len, "%%%s", name);
        } else {
          std::snprintf(host + len, sizeof host - len, "%%%u", a6->sin6_scope_id);
        }
      }
      n = std::snprintf(out, size, "[%s]:%u", host, port);
    }
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    n = std::snprintf(out, size, "%s:%u", host, static_cast<unsigned>(ntohs(a4->sin_port)));
  }
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

// Failures of accept that concern one pending connection or a passing
// shortage of resources; serving goes on after a pause.
bool temporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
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

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A failure inside one handler must not end the thread; serve on.
    }
  }
}

}  // namespace

// Each serving thread runs an io_context of its own (up to kMaxShards), and
// its connections stay on it from their first request to close: a request
// never crosses threads, so no thread wakes another. Every thread accepts
// from the same listening socket (through its own descriptor of it), and
// whichever is free takes the next connection at once; one that holds more
// connections than another hands the new one over to the least loaded
// thread, so that keep-alive clients spread over the threads.
// Each io_context costs three descriptors (epoll, eventfd, timerfd) and the
// acceptor one more, which an agent under a low open-file limit cannot
// spare on a large host: beyond this many, io_contexts share threads.
constexpr unsigned kMaxShards = 4;

struct Shard {
  explicit Shard(unsigned threads) : io(threads == 1 ? 1 : static_cast<int>(threads)) {}
  asio::io_context io;
  std::unique_ptr<Acceptor> acceptor;
  std::atomic<int> live{0};
  std::vector<std::thread> threads;
};

struct Server::Impl {
  Impl(Listener l, httpmsg::HandlerRef h, std::string a)
      : listener(l), handler(h), address(std::move(a)) {}

  Task<> acceptLoop(Shard& shard, bool logs);
  void startConnection(Shard& shard, int fd, const sockaddr_storage& peer);
  Shard& leastLoaded(Shard& mine);
  void handOver(Shard& to, int fd, const sockaddr_storage& peer);
  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) return;
    failed = true;
    failure = std::move(text);
    cv.notify_all();
  }

  Listener listener;
  httpmsg::HandlerRef handler;
  std::string address;
  std::vector<std::unique_ptr<Shard>> shards;
  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;
  std::string failure;
};

// Runs on `shard`'s thread; `shard.live` already counts the connection, and
// from here on the Connection does (or, when it cannot be set up, this).
void Server::Impl::startConnection(Shard& shard, int fd, const sockaddr_storage& peer) {
  struct Uncount {
    std::atomic<int>* live;
    ~Uncount() {
      if (live) live->fetch_sub(1, std::memory_order_relaxed);
    }
  } uncount{&shard.live};
  Socket sock(shard.io.get_executor());
  error_code ec;
  sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // TCP_NODELAY comes from the listening socket: accepted sockets inherit it.
  char text[80];
  std::size_t len = formatPeer(peer, text, sizeof text);
  Connection c(std::move(sock), Session(handler, std::string_view(text, len)), &shard.live);
  uncount.live = nullptr;
  serveConnection(std::move(c)).Run();
}

// The thread that should serve a new connection: the accepting one, unless
// it holds more than two connections over the least loaded one.
Shard& Server::Impl::leastLoaded(Shard& mine) {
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

// Counted on `to` at once, so that the next choices see it; set up on its
// thread. A connection still waiting there when the server goes away is closed.
void Server::Impl::handOver(Shard& to, int fd, const sockaddr_storage& peer) {
  struct Pending {
    int fd;
    explicit Pending(int f) : fd(f) {}
    Pending(Pending&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (fd >= 0) ::close(fd);
    }
  };
  to.live.fetch_add(1, std::memory_order_relaxed);
  try {
    asio::post(to.io, [this, &to, pending = Pending(fd), peer]() mutable {
      try {
        startConnection(to, std::exchange(pending.fd, -1), peer);
      } catch (...) {
        // No memory for this connection: it is closed, the others go on.
      }
    });
  } catch (...) {
    to.live.fetch_sub(1, std::memory_order_relaxed);  // the handler, and so the socket, is gone
  }
}

// Takes the pending connections, a few at a time, then waits for the next.
// accept4 makes the new socket non-blocking and close-on-exec in the same
// call, and gives the peer's address.
Task<> Server::Impl::acceptLoop(Shard& shard, bool logs) {
  Timer timer(shard.io.get_executor());
  std::chrono::milliseconds pause = kFirstPause;
  const int listenFd = shard.acceptor->native_handle();
  int burst = 0;
  for (;;) {
    if (++burst > kAcceptBurst) {
      burst = 0;
      co_await asio::post(shard.io.get_executor(), kAwait);  // behind what is ready
    }
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = errno;
    if (fd >= 0) {
      pause = kFirstPause;
      Shard& to = leastLoaded(shard);
      if (&to != &shard) {
        handOver(to, fd, peer);
        continue;
      }
      shard.live.fetch_add(1, std::memory_order_relaxed);
      try {
        startConnection(shard, fd, peer);
      } catch (...) {
        // No memory for this connection: it is closed, accepting goes on.
      }
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      burst = 0;
      error_code ec = std::get<0>(co_await shard.acceptor->async_wait(Acceptor::wait_read, kAwait));
      if (ec == asio::error::operation_aborted) co_return;  // the server is going away
      if (ec) {
        fail("accept tcp " + address + ": " + lowerFirst(ec.message()));
        co_return;
      }
      continue;
    }
    error_code ec(err, boost::system::system_category());
    if (!temporary(ec)) {
      fail("accept tcp " + address + ": " + lowerFirst(ec.message()));
      co_return;
    }
    // One thread speaks for all: a shortage hits every thread's accept alike.
    if (logs) {
      linewriter::Printf(linewriter::Here(), "http: Accept error: %v; retrying in %v", ec.message(),
                         PauseText(pause));
    }
    timer.expires_after(pause);
    co_await timer.async_wait(kAwait);
    pause = std::min(pause * 2, kMaxPause);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_->shards.empty()) {
    for (auto& sh : impl_->shards) sh->io.stop();
    for (auto& sh : impl_->shards) {
      for (auto& t : sh->threads) t.join();
    }
    // The acceptors before the io_contexts; each io_context then destroys
    // every suspended connection, which closes its socket.
    for (auto& sh : impl_->shards) sh->acceptor.reset();
    impl_->shards.clear();
  } else if (impl_->listener.fd >= 0) {
    ::close(impl_->listener.fd);
  }
}

std::unique_ptr<Server> Server::Listen(std::string_view address, httpmsg::HandlerRef handler,
                                       std::string& error) {
  Listener l = OpenListener(address, error);
  if (l.fd < 0) return nullptr;
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Impl>(l, handler, std::string(address))));
}

unsigned short Server::Port() const {
  return impl_->listener.port;
}

void Server::Start(unsigned threads) {
  Impl& s = *impl_;
  if (!s.shards.empty() || s.failed) return;
  if (threads == 0) threads = 1;
  const int one = 1;
  ::setsockopt(s.listener.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int listenFd = std::exchange(s.listener.fd, -1);  // the first acceptor owns it
  const unsigned count = std::min(threads, kMaxShards);
  s.shards.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>(threads / count + (i < threads % count ? 1 : 0));
    shard->acceptor = std::make_unique<Acceptor>(shard->io.get_executor());
    // The first thread's acceptor owns the listening socket, the others a
    // descriptor of the same socket each.
    int fd = i == 0 ? listenFd : ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    error_code ec;
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      shard->acceptor->assign(s.listener.v6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      s.fail("accept tcp " + s.address + ": " + lowerFirst(ec.message()));
      break;
    }
    s.shards.push_back(std::move(shard));
  }
  if (s.failed) {
    s.shards.clear();
    return;
  }
  for (std::size_t i = 0; i < s.shards.size(); ++i) {
    Shard& sh = *s.shards[i];
    asio::co_spawn(sh.io.get_executor(), s.acceptLoop(sh, i == 0), asio::detached);
  }
  for (unsigned i = 0; i < threads; ++i) {
    Shard& sh = *s.shards[i % count];
    sh.threads.emplace_back([io = &sh.io] { runLoop(*io); });
  }
}

std::string Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->failed; });
  return impl_->failure;
}

}  // namespace httpserver
