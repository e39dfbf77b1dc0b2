// One connection, from accept to close: the state machine that reads,
// answers through its Session and sends, and says what it waits for. It
// runs on its shard's thread only, driven by the event loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "httpmsg/httpmsg.hpp"
#include "httpserver/buffers.hpp"
#include "httpserver/eventloop.hpp"
#include "httpserver/session.hpp"
#include "httpserver/shard.hpp"

namespace httpserver {

// The events a connection is registered for, once, at its start: edge
// triggered, so that a wait costs no system call.
inline constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

class Connection final : public EventLoop::Disposable {
 public:
  // Start serves the accepted socket `fd` on `shard`, on its thread;
  // `shard.live` already counts it. Whatever fails, the socket is closed
  // and the count taken back.
  static void Start(Shard& shard, int fd, const sockaddr_storage& peer,
                    httpmsg::HandlerRef handler) noexcept;

  ~Connection();
  void OnReady(std::uint32_t events) noexcept;

  // Cut closes the socket at once; for the end of the server.
  static void CutAll(Shard& shard) noexcept;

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
  void link() noexcept;
  void unlink() noexcept;
  bool movable() const noexcept;
  void arrive() noexcept;
  void discard() noexcept;
  class Arrival;

  Shard* shard_;  // null once a move to a thread that has gone dropped it
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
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
  // connection acceptable, and a read at once found nothing for 98 % of
  // the connections of a connection-per-request load.
  bool readable_ = false;
  bool writable_ = true;
  bool hungUp_ = false;  // an edge told of the client's FIN or reset: read until the end
  bool fed_ = false;     // the last Feed consumed bytes
};

}  // namespace httpserver
