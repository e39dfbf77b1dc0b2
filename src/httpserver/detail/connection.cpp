// The connection's state machine: read what arrived, let the session answer
// it, send the answers, and close in the way that keeps the last answer
// from being destroyed by a reset.
#include "httpserver/detail/connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "httpserver/detail/nocancel.hpp"
#include "httpserver/detail/peer.hpp"
#include "linewriter/linewriter.hpp"

namespace httpserver {
namespace {

using Clock = std::chrono::steady_clock;

// What a closing connection reads and drops at most while it waits for the
// client to close its side.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Feed calls in a row before a connection lets the other connections of
// its thread go first: a client that pipelines deeply and reads as fast as
// it is answered would otherwise keep the thread to itself. Each call
// answers up to kFlushBytes.
constexpr std::uint8_t kFeedsPerTurn = 4;

// sendNow sends what the socket takes now. `failed`: the client is gone.
// MSG_NOSIGNAL: a vanished client must not raise SIGPIPE. `last`: the
// connection closes or shuts its side right after this answer, in the same
// run. MSG_MORE then holds the answer's last segment back for that moment,
// so that the FIN leaves in it: a connection that asks once and closes then
// costs both sides two segments fewer, and its client less work.
std::size_t sendNow(int fd, std::string_view data, bool last, bool& failed) noexcept {
  const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = nocancel::Send(fd, data.data() + sent, data.size() - sent, flags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      failed = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
  }
  return sent;
}

// dropQueued drops what the socket holds, up to `most` bytes, without waiting;
// recv's result. MSG_TRUNC on TCP drops the bytes without copying them
// anywhere. The kernel never writes to the buffer, but the sanitizers count
// the call as a write of what it returns, so it is a real one of the
// thread's own. Allocated on first use: as a thread-local array it would be
// cleared, and so made resident, in every thread.
ssize_t dropQueued(int fd, std::size_t most) noexcept {
  constexpr std::size_t kDiscardBytes = 64 * 1024;
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) {
    buffer.reset(new (std::nothrow) char[kDiscardBytes]);
    if (!buffer) {
      errno = ENOMEM;
      return -1;
    }
  }
  return ::recv(fd, buffer.get(), std::min(most, kDiscardBytes), MSG_TRUNC | MSG_DONTWAIT);
}

}  // namespace

Connection::Connection(Shard& shard, int fd, Session session) noexcept
    : Disposable(
          [](Watcher* w, std::uint32_t events) noexcept {
            static_cast<Connection*>(w)->OnReady(events);
          },
          [](Disposable* d) noexcept { delete static_cast<Connection*>(d); }),
      shard_(&shard),
      session_(std::move(session)),
      fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (out_.capacity() > 0) giveAnswerBuffer(out_);
  if (!shard_) return;
  unlink();
  shard_->Closed();
}

void Connection::link() noexcept {
  next_ = shard_->connections;
  if (next_) next_->prev_ = this;
  shard_->connections = this;
}

void Connection::unlink() noexcept {
  if (prev_) prev_->next_ = next_;
  if (next_) next_->prev_ = prev_;
  if (shard_->connections == this) shard_->connections = next_;
  prev_ = next_ = nullptr;
  if (lingerPrev_) lingerPrev_->lingerNext_ = lingerNext_;
  if (lingerNext_) lingerNext_->lingerPrev_ = lingerPrev_;
  if (shard_->lingering == this) shard_->lingering = lingerNext_;
  lingerPrev_ = lingerNext_ = nullptr;
}

// end closes the socket, which also ends its epoll registration, and has
// the loop delete the connection once the events at hand are handled.
void Connection::end() noexcept {
  ::close(fd_);
  fd_ = -1;
  phase_ = Phase::kDone;
  unlink();
  shard_->loop.Dispose(this);
}

void Connection::Start(Shard& shard, int fd, const sockaddr_storage& peer,
                       httpmsg::HandlerRef handler) noexcept {
  char text[80];
  const std::size_t len = formatPeer(peer, text, sizeof text);
  Connection* c = nullptr;
  try {
    c = new Connection(shard, fd, Session(handler, std::string_view(text, len)));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    shard.Closed();
    linewriter::Printf(linewriter::Here(), "http: no memory for a connection from %s; closed",
                       std::string_view(text, len));
    return;
  }
  if (int err = shard.loop.Watch(fd, kConnectionEvents, c)) {
    delete c;
    linewriter::Printf(linewriter::Here(), "http: cannot watch a connection from %s: %v; closed",
                       std::string_view(text, len), std::generic_category().message(err));
    return;
  }
  c->link();
  shard.Opened();
  c->advance();
}

int Connection::CutAll(Shard& shard) noexcept {
  shard.ending = true;
  int cut = 0;
  for (; shard.connections; ++cut) delete shard.connections;
  return cut;
}

// A closing connection drains under a bound: its thread looks at its
// draining connections when the first of them is due, and cuts those whose
// time is up, in all or since their client last sent a byte.
void Connection::startLingering() noexcept {
  lingerSince_ = heardAt_ = Clock::now();
  lingerNext_ = shard_->lingering;
  if (lingerNext_) lingerNext_->lingerPrev_ = this;
  shard_->lingering = this;
  // A sweep that is already due comes no later than this one's bound: each
  // connection's bound is at most this far from the time it was set.
  scheduleSweep(*shard_, std::min(shard_->lingerTime, shard_->lingerTimeout));
}

void Connection::scheduleSweep(Shard& shard, Clock::duration after) noexcept {
  if (shard.sweepPending) return;
  try {
    shard.loop.After(std::chrono::ceil<std::chrono::milliseconds>(after),
                     makeJob([&shard] { sweepLingering(shard); }));
    shard.sweepPending = true;
  } catch (const std::bad_alloc&) {
    // No memory for the timer: the next connection to drain tries again.
  }
}

void Connection::sweepLingering(Shard& shard) noexcept {
  shard.sweepPending = false;
  const Clock::time_point now = Clock::now();
  Clock::duration next = Clock::duration::max();
  for (Connection* c = shard.lingering; c;) {
    Connection* following = c->lingerNext_;
    const Clock::time_point due =
        std::min(c->lingerSince_ + shard.lingerTime, c->heardAt_ + shard.lingerTimeout);
    if (due <= now) {
      c->drain();
      c->end();
    } else {
      next = std::min(next, due - now);
    }
    c = following;
  }
  if (shard.lingering) scheduleSweep(shard, next);
}

// drain drops what has arrived before a cut: a socket closed with its queue
// empty sends its FIN after the answer, not a reset, so a client that has
// stopped sending still gets the whole answer.
void Connection::drain() noexcept {
  while (dropped_ < kLingerBytes) {
    ssize_t n = dropQueued(fd_, kLingerBytes - dropped_);
    if (n > 0) {
      dropped_ += static_cast<std::uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// A connection may change threads only between requests: waiting to read,
// with no byte of the next request taken in, and no end in sight. It then
// holds nothing of its thread's: no buffer, no queued turn, no log lines.
// Bytes that wait in the socket stay there, for the new thread's first read.
bool Connection::movable() const noexcept {
  return phase_ == Phase::kRead && waiting_ == Wait::kRead && !readable_ && !hungUp_ && in_.empty();
}

// A connection on its way to another thread, posted to that thread's
// mailbox. Dropped unrun, when the server goes away first, it closes the
// socket and leaves the threads' bookkeeping alone.
class Connection::Arrival final : public Job {
 public:
  explicit Arrival(Connection* c) noexcept : Job(&run, &destroy), c_(c) {}

 private:
  static void run(Job* j) noexcept {
    std::exchange(static_cast<Arrival*>(j)->c_, nullptr)->arrive();
  }
  static void destroy(Job* j) noexcept {
    auto* a = static_cast<Arrival*>(j);
    if (a->c_) a->c_->discard();
    delete a;
  }
  Connection* c_;
};

void Connection::MoveSome(Shard& from, Shard& to, int count) noexcept {
  Connection* next = nullptr;
  for (Connection* c = from.connections; c && count > 0; c = next) {
    next = c->next_;
    if (!c->movable()) continue;
    // Counted on `to` first, so that no decision in between sees it nowhere.
    to.live.fetch_add(1, std::memory_order_relaxed);
    try {
      JobPtr job(new Arrival(c));
      // Off this loop before it is posted: from then on the connection is
      // the other thread's, and this epoll must not report it again. The
      // other loop's registration reports whatever arrived in between.
      from.loop.Unwatch(c->fd_);
      c->unlink();
      from.live.fetch_sub(1, std::memory_order_relaxed);
      c->shard_ = &to;
      if (!to.loop.Box()->Post(std::move(job))) return;  // `to` has gone: the job closed it
    } catch (const std::bad_alloc&) {
      to.live.fetch_sub(1, std::memory_order_relaxed);
      return;  // no memory to move it: it stays, and so do the rest
    }
    --count;
  }
}

void Connection::discard() noexcept {
  shard_ = nullptr;
  delete this;
}

// On the new thread: registered with its loop, whose first event tells
// whether a request came while it moved.
void Connection::arrive() noexcept {
  if (shard_->loop.Watch(fd_, kConnectionEvents, this) != 0) {
    delete this;  // closes it; its count goes
    return;
  }
  link();
  shard_->Opened();
}

void Connection::OnReady(std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hungUp_ = true;
  if (events & EPOLLPRI) urgent_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  switch (waiting_) {
    case Wait::kRead:
      if (readable_) advance();
      break;
    case Wait::kWrite:
      if (writable_) advance();
      break;
    case Wait::kTurn:
      if (events == 0) advance();
      break;
    default:  // the log lines are still being written: the events are noted
      break;
  }
}

void Connection::logWritten() noexcept {
  if (waiting_ == Wait::kLog) advance();
}

void Connection::advance() noexcept {
  waiting_ = Wait::kNothing;
  feeds_ = 0;
  Wait w;
  try {
    w = run();
  } catch (const std::exception& e) {
    // Out of memory for this connection: it ends, the others go on.
    linewriter::Printf(linewriter::Here(), "http: connection from %s ended: %s",
                       session_.RemoteAddr(), e.what());
    w = Wait::kEnd;
  }
  if (w == Wait::kEnd) {
    end();
    return;
  }
  if (w == Wait::kTurn) shard_->loop.Resume(this);
  waiting_ = w;
}

Connection::Wait Connection::run() {
  for (;;) {
    switch (phase_) {
      case Phase::kRead: {
        if (!readable_) {
          in_.release();
          return Wait::kRead;
        }
        in_.prepare();
        if (in_.space() == 0) return Wait::kEnd;
        ssize_t n = nocancel::Recv(fd_, in_.tail(), in_.space(), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::kEnd;
          readable_ = false;
          urgent_ = false;
          in_.release();
          return Wait::kRead;
        }
        if (n == 0) return Wait::kEnd;  // the client closed its side
        // A short read emptied the socket's queue: whatever comes later
        // raises a new edge. Not so the client's FIN or reset when it came
        // with the bytes: the edge that brought them was the last, and only
        // the next read tells of the end. Nor urgent data: a read stops
        // short at its mark, with the bytes after it still queued and their
        // edge already told.
        if (static_cast<std::size_t>(n) < in_.space() && !hungUp_ && !urgent_) readable_ = false;
        in_.grew(static_cast<std::size_t>(n));
        phase_ = Phase::kAnswer;
        break;
      }
      case Phase::kAnswer: {
        if (++feeds_ > kFeedsPerTurn) return Wait::kTurn;
        out_ = takeAnswerBuffer();
        sent_ = 0;
        // The lines of these requests are gathered, then written together
        // under one hold of the writer's lock, each with its own write(2),
        // before any of their answers is sent. Taken line by line, the lock
        // and the file passed between two serving threads that log at once
        // after every line. Together, the file's state stays in one CPU's
        // cache for all of them, each write(2) is cheaper, and the lock is
        // found taken less often. A Feed that throws leaves its lines to the
        // next batch of this thread.
        thread_local linewriter::Batch lines;
        std::size_t used;
        {
          linewriter::Capture capture(lines);
          used = session_.Feed(in_.view(), out_);
        }
        in_.consume(used);
        fed_ = used > 0;
        phase_ = Phase::kSend;
        if (lines.empty()) break;
        if (!linewriter::MayBlock()) {
          linewriter::Write(lines);  // a file or /dev/null: waits for the disk at most
          break;
        }
        // Standard error may block: the lines are written now only where that
        // cannot wait; otherwise they go to the writer's thread, and this
        // connection alone waits for them.
        if (!linewriter::TryWrite(lines)) {
          linewriter::Submit(lines, [box = shard_->loop.Box(), this] {
            box->Post(makeJob([this] { logWritten(); }));
          });
          return Wait::kLog;
        }
        break;
      }
      case Phase::kSend: {
        if (!writable_) return Wait::kWrite;
        bool failed = false;
        // The run that sends a closing answer's last byte goes on to
        // kClose, which closes the socket or shuts its sending side at once:
        // that pushes out what MSG_MORE held back.
        sent_ += sendNow(fd_, std::string_view(out_).substr(sent_), session_.Closing(), failed);
        if (failed) return Wait::kEnd;
        if (sent_ < out_.size()) {
          writable_ = false;
          return Wait::kWrite;
        }
        giveAnswerBuffer(out_);
        if (session_.Closing()) {
          phase_ = Phase::kClose;
        } else if (fed_ && !in_.empty()) {
          phase_ = Phase::kAnswer;  // more pipelined requests may be complete
        } else {
          phase_ = Phase::kRead;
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
        if (!session_.Lingering() && !(::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0)) {
          return Wait::kEnd;
        }
        ::shutdown(fd_, SHUT_WR);
        phase_ = Phase::kLinger;
        startLingering();
        break;
      }
      case Phase::kLinger: {
        while (dropped_ < kLingerBytes) {
          if (!readable_) return Wait::kRead;
          ssize_t n = dropQueued(fd_, kLingerBytes - dropped_);
          if (n > 0) {
            dropped_ += static_cast<std::uint32_t>(n);
            heardAt_ = Clock::now();
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable_ = false;
          } else {
            break;
          }
        }
        return Wait::kEnd;
      }
      case Phase::kDone:
        return Wait::kEnd;
    }
  }
}

}  // namespace httpserver
