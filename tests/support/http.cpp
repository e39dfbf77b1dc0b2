/*
 * Sends requests over blocking loopback sockets and reads answers back without taking bytes of the
 * next one where the framing gives an end. Each public read turns its limit into a single deadline
 * and hands it down to readSome, which polls before every recv, so a peer that trickles bytes
 * cannot stretch the wait. ReadAnswer gets the head through readThrough, chooses the framing from
 * its fields and takes the body with readExactly. Unread bytes stay in the kernel's socket buffer,
 * so no buffer has to be carried from one call to the next.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultLimit = 10s;

// An explicit limit is used as it is. For kSocketLimit the socket's own receive timeout is read
// back, so {2 s, 500000 us} becomes 2500 ms; a timeout of zero means none is set, and the default
// applies.
Clock::time_point deadlineFor(int fd, std::chrono::milliseconds limit) {
  if (limit == kSocketLimit) {
    limit = kDefaultLimit;
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec || tv.tv_usec)) {
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    }
  }
  return Clock::now() + limit;
}

// Whether `fd` has something to read (bytes, the end of the stream or an
// error) before `deadline`; false once it has passed.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so an interrupted poll does not restart the full wait. Less than
    // a millisecond left rounds down to 0 and counts as passed, and a negative value never reaches
    // poll, where it would mean waiting forever.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// Reads up to `max` bytes into `out` (peeking leaves them in the socket);
// the count, or 0 at the end of the stream, on an error or at the deadline.
// `r`, when given, notes how the stream ended.
std::size_t readSome(int fd, std::string& out, std::size_t max, Clock::time_point deadline,
                     bool peek = false, Received* r = nullptr) {
  char buf[65536];
  if (max > sizeof buf) max = sizeof buf;
  // The loop repeats only after an interrupted recv; any bytes, even fewer than `max`, end it.
  while (readable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, max, peek ? MSG_PEEK : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (r && n == 0) r->closed = true;
    if (r && n < 0 && errno == ECONNRESET) r->reset = true;
    return 0;
  }
  return 0;
}

// Appends exactly `want` more bytes to `out`; false when the stream ends or
// the deadline passes first (what came is kept).
bool readExactly(int fd, std::string& out, std::size_t want, Clock::time_point deadline) {
  while (want > 0) {
    std::size_t n = readSome(fd, out, want, deadline);
    if (n == 0) return false;
    want -= n;
  }
  return true;
}

// Appends everything up to and including the next `end` to `out`, and not a
// byte more: what is waiting is looked at first and only its part up to `end`
// is taken.
bool readThrough(int fd, std::string& out, std::string_view end, Clock::time_point deadline) {
  const std::size_t start = out.size();
  for (;;) {
    const std::size_t before = out.size();
    if (readSome(fd, out, 65536, deadline, /*peek=*/true) == 0) return false;
    // `end` may begin in what an earlier round took.
    std::size_t from = before - start >= end.size() ? before - end.size() + 1 : start;
    std::size_t at = out.find(end, from);
    // Example with end "\r\n\r\n": a first round sees "ab\r\n\r", finds no match and takes all 5
    // bytes. The next sees "\nX", searches from 5 - 4 + 1 = 2, matches at 2 and wants 2 + 4 - 5 =
    // 1 byte, so X stays in the socket. Bytes without a match must be taken too, or the next peek
    // would return the same ones at once.
    std::size_t want = at == std::string::npos ? out.size() - before : at + end.size() - before;
    // Drops the peeked copy; readExactly then appends the same bytes while really removing them
    // from the socket.
    out.resize(before);
    if (!readExactly(fd, out, want, deadline)) return false;
    if (at != std::string::npos) return true;
  }
}

// The value of field `name` in `head`, its name compared without regard to case.
std::optional<std::string> fieldOf(const std::string& head, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Starting at the first line end skips the status line. When a field is repeated, the first one
  // wins.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    std::size_t start = at + 2;
    std::size_t eol = head.find("\r\n", start);
    if (eol == std::string::npos) break;
    std::string_view line(head.data() + start, eol - start);
    // The length test comes first because it keeps line[name.size()] inside the line; the blank
    // line at the end of the head fails it as well.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(line[i]) == lower(name[i]);
    if (!same) continue;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

int Connect(int port, bool ipv6, std::chrono::milliseconds timeout) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout.count() > 0) {
    // 1500 ms becomes {1 s, 500000 us}. The options are set before connect because on Linux the
    // send timeout bounds connecting too.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received ReadUntilClose(int fd, std::chrono::milliseconds limit) {
  Received r;
  const Clock::time_point deadline = deadlineFor(fd, limit);
  // At the deadline the loop ends with neither closed nor reset set, which is how a caller tells a
  // timeout from an orderly end.
  while (readSome(fd, r.data, 65536, deadline, false, &r) > 0) {
  }
  return r;
}

std::string ReadAnswer(int fd, bool noBody, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = deadlineFor(fd, limit);
  std::string answer;
  if (!readThrough(fd, answer, "\r\n\r\n", deadline)) return answer;
  // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9: "HTTP/1.1 204 No Content"
  // gives 204. A shorter line gives 0, which the next test treats as having no body.
  int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  if (noBody || status < 200 || status == 204 || status == 304) return answer;
  if (std::optional<std::string> length = fieldOf(answer, "Content-Length")) {
    readExactly(fd, answer, std::stoul(*length), deadline);
    return answer;
  }
  if (std::optional<std::string> coding = fieldOf(answer, "Transfer-Encoding");
      coding && coding->starts_with("chunked")) {
    for (;;) {
      std::size_t sizeAt = answer.size();
      if (!readThrough(fd, answer, "\r\n", deadline)) return answer;
      // The size is hexadecimal and parsing stops at the first other character: "1a" gives 26, and
      // 28 bytes are read to include the chunk's line end. Size lines and line ends stay in the
      // answer, so the body is returned still chunked.
      std::size_t size = std::stoul(answer.substr(sizeAt), nullptr, 16);
      // The last chunk is followed by the line that ends the trailer section.
      if (size == 0) {
        readThrough(fd, answer, "\r\n", deadline);
        return answer;
      }
      if (!readExactly(fd, answer, size + 2, deadline)) return answer;
    }
  }
  while (readSome(fd, answer, 65536, deadline) > 0) {
  }
  return answer;
}

bool PeerClosed(int fd, std::chrono::milliseconds limit) {
  if (!readable(fd, deadlineFor(fd, limit))) return false;
  char c;
  // Peeking leaves a waiting byte for a later read. A reset makes recv return -1, so only an
  // orderly end compares equal to 0.
  return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

std::string Exchange(int port, std::string_view request) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  // An answer to HEAD may carry a Content-Length without a body, and waiting for that body would
  // last until the deadline.
  std::string answer = ReadAnswer(fd, request.substr(0, 5) == "HEAD ");
  ::close(fd);
  return answer;
}

std::string MaskDate(std::string answer) {
  std::size_t at = 0;
  while ((at = answer.find("\r\nDate: ", at)) != std::string::npos) {
    std::size_t start = at + 8;
    std::size_t end = answer.find("\r\n", start);
    if (end == std::string::npos) break;
    answer.replace(start, end - start, "*");
    // Searching on from the "*" finds a Date field that follows directly, since the line end after
    // the value is still ahead.
    at = start;
  }
  return answer;
}

std::string RequestWithHeadOf(std::size_t bytes, std::string_view target) {
  const std::string start = "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nX-Pad: ";
  // `bytes` must be at least start.size() + 4, or the unsigned subtraction wraps. For target "/"
  // the start is 35 long, so 100 bytes need 100 - 35 - 4 = 61 padding characters.
  return start + std::string(bytes - start.size() - 4, 'p') + "\r\n\r\n";
}

Client& Client::operator=(Client&& o) noexcept {
  // The connection held before is not closed here; it goes to `o` and closes when `o` is
  // destroyed.
  std::swap(fd_, o.fd_);
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Client Client::Connect(unsigned short port, int family) {
  return Client(testsupport::Connect(port, family == AF_INET6, 0ms));
}

unsigned short Client::LocalPort() const {
  // Zeroed so that a failed getsockname yields port 0.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void Client::Abort() {
  // Lingering switched on with a time of 0 makes close discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the number again, which could by then be another descriptor.
  fd_ = -1;
}

}  // namespace testsupport
