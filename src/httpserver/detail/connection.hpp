// One connection, from accept to close: the state machine that reads,
// answers through its Session and sends, and says what it waits for. It
// runs on its shard's thread only, driven by the event loop.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "httpmsg/httpmsg.hpp"
#include "httpserver/detail/buffers.hpp"
#include "httpserver/detail/eventloop.hpp"
#include "httpserver/detail/shard.hpp"
#include "httpserver/session.hpp"

namespace httpserver {

// The events a connection is registered for, once, at its start: edge
// triggered, so that a wait costs no system call. EPOLLPRI tells of urgent
// data, at whose mark a read stops short.
inline constexpr std::uint32_t kConnectionEvents =
    EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;

class Connection final : public EventLoop::Disposable {
 public:
  // Start serves the accepted socket `fd` on `shard`, on its thread;
  // `shard.live` already counts it. Whatever fails, the socket is closed
  // and the count taken back.
  static void Start(Shard& shard, int fd, const sockaddr_storage& peer,
                    httpmsg::HandlerRef handler) noexcept;

  ~Connection();
  void OnReady(std::uint32_t events) noexcept;

  // CutAll closes every connection of `shard` at once, with no answer, for
  // the end of the server or of its loop, once that loop has stopped; the
  // number of connections that it closed.
  static int CutAll(Shard& shard) noexcept;

  // MoveSome hands up to `count` of `from`'s connections to `to`'s thread,
  // on `from`'s thread at the end of a round: those that wait for a request
  // with nothing received, the others stay. A moved connection goes on with
  // its next request there.
  static void MoveSome(Shard& from, Shard& to, int count) noexcept;

 private:
  enum class Phase : std::uint8_t { kRead, kAnswer, kSend, kClose, kLinger, kDone };
  // What the connection waits for: the socket to be readable or writable,
  // its log lines to be written, or its next turn on the thread.
  enum class Wait : std::uint8_t { kNothing, kRead, kWrite, kLog, kTurn, kEnd };

  Connection(Shard& shard, int fd, Session session) noexcept;
  void advance() noexcept;
  Wait run();
  void logWritten() noexcept;
  void end() noexcept;
  void unlink() noexcept;
  void startLingering() noexcept;
  void drain() noexcept;
  static void sweepLingering(Shard& shard) noexcept;
  static void scheduleSweep(Shard& shard, std::chrono::steady_clock::duration after) noexcept;
  void link() noexcept;
  bool movable() const noexcept;
  void arrive() noexcept;
  void discard() noexcept;
  class Arrival;

  Shard* shard_;  // null once a move to a thread that has gone dropped it
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  Connection* lingerPrev_ = nullptr;  // in shard_->lingering while it drains
  Connection* lingerNext_ = nullptr;
  std::chrono::steady_clock::time_point lingerSince_{};
  std::chrono::steady_clock::time_point heardAt_{};  // the client's last bytes while it drains
  Session session_;
  ReadBuffer in_;
  std::string out_;
  std::size_t sent_ = 0;
  std::uint32_t dropped_ = 0;
  int fd_;
  Phase phase_ = Phase::kRead;
  Wait waiting_ = Wait::kNothing;
  std::uint8_t feeds_ = 0;  // Feed calls since the connection last waited
  // Readiness as the edges told it: set by an event, cleared when a read or
  // write finds the socket drained or full. A new connection waits for the
  // event that its registration raises, which tells of a request that is
  // already there: the request mostly follows the handshake that made the
  // connection acceptable, so a read at once would nearly always find
  // nothing and cost a system call for it.
  bool readable_ = false;
  bool writable_ = true;
  bool hungUp_ = false;  // an edge told of the client's FIN or reset: read until the end
  // An edge told of urgent data: a short read may have stopped at its mark,
  // so only EAGAIN tells that the socket is drained.
  bool urgent_ = false;
  bool fed_ = false;  // the last Feed consumed bytes
};

}  // namespace httpserver
