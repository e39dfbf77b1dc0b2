#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
// Completions as values: no exception is thrown for a failed operation.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});

constexpr std::chrono::milliseconds kFirstPause{5};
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
  // Runs the coroutine on one of the io_context's threads.
  void Start(const Executor& ex) {
    Resumer r(std::exchange(h_, nullptr), nullptr);
    asio::post(ex, std::move(r));
  }

 private:
  explicit Fiber(std::coroutine_handle<> h) : h_(h) {}
  std::coroutine_handle<> h_;
};

// One connection, from accept to close, as plain code that runs until the
// socket must be waited for; its coroutine only waits. Between requests it
// holds no buffer, so that an idle connection costs its socket, this object
// (in the coroutine's frame) and the pending wait.
class Connection {
 public:
  enum class Wait : std::uint8_t { kNone, kRead, kWrite };

  Connection(Socket sock, Session session) : sock_(std::move(sock)), session_(std::move(session)) {}
  Connection(Connection&&) = default;

  // Reads, answers and sends as far as the socket allows; says what to wait
  // for next, kNone when the connection is over.
  Wait Advance();

  // co_await c.Until(w): resumes once the socket is ready (or failed).
  struct Until {
    Connection* c;
    Wait wait;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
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
          ssize_t n = ::recv(fd, nullptr, 64 * 1024, MSG_TRUNC | MSG_DONTWAIT);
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

struct Server::Impl {
  Impl(Listener l, httpmsg::HandlerRef h, std::string a)
      : listener(l), handler(h), address(std::move(a)) {}

  Task<> acceptLoop();
  void startConnection(int fd, const sockaddr_storage& peer);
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
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Acceptor> acceptor;  // after io: it goes first
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;
  std::string failure;
};

void Server::Impl::startConnection(int fd, const sockaddr_storage& peer) {
  Socket sock(io->get_executor());
  error_code ec;
  sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char text[80];
  std::size_t len = formatPeer(peer, text, sizeof text);
  serveConnection(Connection(std::move(sock), Session(handler, std::string_view(text, len))))
      .Start(io->get_executor());
}

// Takes every pending connection, then waits for the next. accept4 makes the
// new socket non-blocking and close-on-exec in the same call, and gives the
// peer's address.
Task<> Server::Impl::acceptLoop() {
  Timer timer(io->get_executor());
  std::chrono::milliseconds pause = kFirstPause;
  const int listenFd = acceptor->native_handle();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = kFirstPause;
      try {
        startConnection(fd, peer);
      } catch (...) {
        // No memory for this connection: it is closed, accepting goes on.
      }
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      error_code ec = std::get<0>(co_await acceptor->async_wait(Acceptor::wait_read, kAwait));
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
    linewriter::Printf(linewriter::Here(), "http: Accept error: %v; retrying in %v", ec.message(),
                       PauseText(pause));
    timer.expires_after(pause);
    co_await timer.async_wait(kAwait);
    pause = std::min(pause * 2, kMaxPause);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->io) {
    impl_->io->stop();
    for (auto& t : impl_->threads) t.join();
    // The acceptor before the io_context; the io_context then destroys every
    // suspended connection, which closes its socket.
    impl_->acceptor.reset();
    impl_->io.reset();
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
  if (s.io) return;
  if (threads == 0) threads = 1;
  s.io = std::make_unique<asio::io_context>(threads == 1 ? 1 : static_cast<int>(threads));
  s.acceptor = std::make_unique<Acceptor>(s.io->get_executor());
  error_code ec;
  s.acceptor->assign(s.listener.v6 ? tcp::v6() : tcp::v4(), s.listener.fd, ec);
  if (ec) {
    ::close(s.listener.fd);
    s.listener.fd = -1;
    s.fail("accept tcp " + s.address + ": " + lowerFirst(ec.message()));
    return;
  }
  s.listener.fd = -1;  // the acceptor owns it now
  asio::co_spawn(s.io->get_executor(), s.acceptLoop(), asio::detached);
  s.threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    s.threads.emplace_back([io = s.io.get()] { runLoop(*io); });
  }
}

std::string Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait(lock, [this] { return impl_->failed; });
  return impl_->failure;
}

}  // namespace httpserver
