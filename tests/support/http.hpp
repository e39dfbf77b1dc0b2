// The HTTP client side of the tests, for the server's suite and for the agent
// as a process alike: loopback connections, sending, reading one answer or
// everything up to the peer's close, telling whether the peer has closed,
// and answers made comparable whole. Reads never take a byte of the answer
// that follows, so pipelined answers are read one at a time; every wait is
// bounded.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

// kSocketLimit, given as a limit below, is the receive timeout that Connect
// gave the socket, or 10 s where it has none.
inline constexpr std::chrono::milliseconds kSocketLimit{-1};

// Connect opens a blocking connection to 127.0.0.1 (or ::1) at `port` whose
// sends and receives each give up after `timeout` (zero: never); -1 on failure.
int Connect(int port, bool ipv6 = false, std::chrono::milliseconds timeout = 10s);

// SendAll sends the whole of `data`; false when the connection fails first.
bool SendAll(int fd, std::string_view data);

// Received is what ReadUntilClose read, and how the stream ended.
struct Received {
  std::string data;
  bool closed = false;  // an orderly end of the stream
  bool reset = false;   // a connection reset
};

// ReadUntilClose reads everything until the peer closes, the connection
// fails or `limit` has passed.
Received ReadUntilClose(int fd, std::chrono::milliseconds limit = kSocketLimit);

// ReadAnswer reads exactly one answer within `limit`: its head, then a body
// framed by Content-Length, by chunked coding, or (neither) by the peer's
// close; no body for `noBody` (HEAD), 1xx, 204 and 304. What arrived of it
// when the peer closes or the limit passes; "" when nothing did.
std::string ReadAnswer(int fd, bool noBody = false, std::chrono::milliseconds limit = kSocketLimit);

// PeerClosed says whether the next thing the peer sends within `limit` is
// the orderly end of the stream (not bytes, not a reset).
bool PeerClosed(int fd, std::chrono::milliseconds limit = kSocketLimit);

// Exchange sends `request` on a new connection and reads one answer.
std::string Exchange(int port, std::string_view request);

// MaskDate replaces the value of every Date field by "*", so that answers
// can be compared whole.
std::string MaskDate(std::string answer);

// RequestWithHeadOf is a GET of `target` whose head (request line, fields and
// the blank line that ends it) is `bytes` long, padded by one field.
std::string RequestWithHeadOf(std::size_t bytes, std::string_view target);

// Client owns a loopback connection, for tests that hold many of them or
// hand one around; its reads are the functions above.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Connect: to 127.0.0.1 (AF_INET) or ::1 (AF_INET6), with no socket
  // timeouts; invalid when that fails.
  static Client Connect(unsigned short port, int family = AF_INET);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  unsigned short LocalPort() const;

  bool Send(std::string_view data) { return SendAll(fd_, data); }
  // Abort closes with a reset rather than an orderly close.
  void Abort();

  Received ReadUntilClose(std::chrono::milliseconds limit = kSocketLimit) {
    return testsupport::ReadUntilClose(fd_, limit);
  }
  std::string ReadAnswer(bool noBody = false, std::chrono::milliseconds limit = kSocketLimit) {
    return testsupport::ReadAnswer(fd_, noBody, limit);
  }
  bool PeerClosed(std::chrono::milliseconds limit = kSocketLimit) {
    return testsupport::PeerClosed(fd_, limit);
  }

 private:
  int fd_ = -1;
};

}  // namespace testsupport
