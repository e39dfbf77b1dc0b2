// The protocol side of one HTTP/1.x connection, apart from any socket: it takes
// the bytes a client sent and gives the bytes to send back, and says when the
// connection ends. The server's connections run on it, and so can tests and
// fuzzers that have no socket at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpmsg/httpmsg.hpp"
#include "httpserver/limits.hpp"

namespace httpserver {

struct RequestHead;
struct Verdict;

class Session {
 public:
  // `remoteAddr` is the peer as requests show it ("127.0.0.1:45678",
  // "[::1]:45678"); its first 72 bytes are copied.
  Session(httpmsg::HandlerRef handler, std::string_view remoteAddr) noexcept;
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // `input` is every received byte not consumed yet: what an earlier call
  // left, then what arrived since. Answers each complete request in it, in
  // order, appending the answers to `out`, and returns how many bytes of
  // `input` it consumed; the caller keeps the rest and offers it again with
  // the next bytes appended. Stops early once `out` holds kFlushBytes; call
  // again (after sending) while it keeps consuming.
  std::size_t Feed(std::string_view input, std::string& out);

  // The connection ends once `out` is sent; Feed takes nothing more.
  bool Closing() const noexcept { return closing_; }
  // Closing with request bytes still unread or under way: read and drop
  // what the client still sends before closing, so that the kernel does not
  // answer it with a reset that could destroy the answer in flight.
  bool Lingering() const noexcept { return lingering_; }

  std::string_view RemoteAddr() const noexcept { return {remote_, remoteLen_}; }

 private:
  struct Pending;

  void answer(const RequestHead& head, std::string& out);
  Verdict respond(const RequestHead& head, std::string& out);

  httpmsg::HandlerRef handler_;
  std::unique_ptr<Pending> pending_;  // a request whose body is being read
  std::uint32_t scanned_ = 0;         // bytes of the next head already checked
  bool closing_ = false;
  bool lingering_ = false;
  std::uint8_t remoteLen_ = 0;
  char remote_[72];
};

}  // namespace httpserver
