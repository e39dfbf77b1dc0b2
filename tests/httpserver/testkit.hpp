// Shared by the server's tests: a handler with a few behaviours chosen by
// path, a loopback client over raw sockets, and answer-text helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpmsg/httpmsg.hpp"

namespace httpserver_test {

using namespace std::chrono_literals;

// Replaces the value of each Date field by "*".
inline std::string MaskDate(std::string s) {
  std::size_t at = 0;
  while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
    std::size_t start = at + 8;
    std::size_t end = s.find("\r\n", start);
    if (end == std::string::npos) break;
    s.replace(start, end - start, "*");
    // Resumes at the "*" and not at the field's start, or the same field would be found again for
    // ever. In "\r\nDate: Mon\r\n" found at 0, start is 8 and end is 11.
    at = start;
  }
  return s;
}

// The whole expected text of an error answer, to be compared after MaskDate. The body repeats the
// status line's words: for 404 and "Not Found" it is "404 Not Found\n", so Content-Length is 14.
// The HTTP/1.0 form has no Connection field.
inline std::string ErrorAnswer(int status, std::string_view reason, bool v10 = false) {
  std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return std::string(v10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
         std::string(reason) + "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + (v10 ? "" : "Connection: close\r\n") +
         "\r\n" + body;
}

// Takes the first place where the key and "=" occur, even at the end of a longer name. A missing
// key gives 0; stoul stops at the first character that is no digit, so "n=5&m=2" gives 5 for "n",
// and it throws when no number follows.
inline std::size_t QueryNumber(std::string_view query, std::string_view key) {
  std::size_t at = query.find(std::string(key) + "=");
  if (at == std::string_view::npos) return 0;
  return std::stoul(std::string(query.substr(at + key.size() + 1)));
}

// Behaviour by path; every call is counted and its target kept.
struct TestHandler {
  // Mutable because the call operator is const yet records each call. The mutex guards `targets`;
  // `calls` is atomic and is read without it.
  mutable std::mutex mutex;
  mutable std::vector<std::string> targets;
  mutable std::atomic<int> calls{0};

  // Returns a copy made under the lock, so a test can look at it while serving threads go on
  // adding.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return targets;
  }

  void operator()(httpmsg::ResponseWriter& w, const httpmsg::Request& r) const {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored as a string of its own, which does not depend on how long the request lives.
      targets.emplace_back(r.target);
    }
    std::string_view path = r.path;
    if (path == "/hello") {
      w.Write("hello world\n");
    } else if (path == "/calls") {  // how many requests reached the handler so far
      w.Write(std::to_string(calls.load()));
    } else if (path == "/thread") {  // which serving thread answers
      std::ostringstream id;
      id << std::this_thread::get_id();
      w.Write(id.str());
    } else if (path == "/html") {
      w.Write("<html><body>hi</body></html>");
    } else if (path == "/headers") {
      auto& h = w.Header();
      h.Set("X-Zeta", "z");
      // A value with line breaks inside and at its end; below come a name with a blank in it and a
      // length that does not fit the two-byte body. They exercise how the writer treats fields
      // that cannot go out as given.
      h.Set("x-alpha", "\t a\r\nb \r\n");
      h.Set("X-Empty", "");
      h.Add("Set-Cookie", "b=2");
      h.Add("Set-Cookie", "a=1");
      h.Set("Bad Name", "dropped");
      h.Set("Content-Length", "999");
      w.Write("{}");
    } else if (path == "/status") {
      w.WriteHeader(405);
    } else if (path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("ignored");
    } else if (path == "/late") {
      w.WriteHeader(201);
      // Set after WriteHeader, to show what becomes of a field that comes later than the status.
      w.Header().Set("X-Late", "1");
      w.Write("x");
    } else if (path == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{}");
    } else if (path == "/big") {
      // Without "n" in the query the body is empty.
      std::string body(QueryNumber(r.rawQuery, "n"), 'a');
      w.Write(body);
    } else if (path == "/close") {
      w.Header().Set("Connection", "close");
      w.Write("bye\n");
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else if (path == "/empty") {
      // writes nothing, sets nothing
    } else {
      w.Header().Set("Content-Type", "text/plain");
      std::string text = "method=" + std::string(r.method) + "\ntarget=" + std::string(r.target) +
                         "\npath=" + std::string(r.path) + "\nquery=" + std::string(r.rawQuery) +
                         "\nhasQuery=" + (r.hasQuery ? "1" : "0") +
                         "\nscheme=" + std::string(r.scheme) + "\nhost=" + std::string(r.host) +
                         "\nproto=" + std::string(r.proto) +
                         "\nremote=" + std::string(r.remoteAddr) + "\n";
      w.Write(text);
    }
  }
};

// A blocking loopback client with every wait bounded.
class Client {
 public:
  Client() = default;
  // Takes over the descriptor: the destructor closes it.
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept {
    // The descriptor held before goes to `o`, whose destructor closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // To 127.0.0.1 (AF_INET) or ::1 (AF_INET6); invalid when that fails.
  static Client Connect(unsigned short port, int family = AF_INET) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Client();
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  unsigned short LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL a send to a peer that has gone would raise SIGPIPE and end the test
      // process. A send may also take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes with a reset rather than an orderly close.
  void Abort() {
    // Lingering switched on with a time of zero makes close send a RST and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    fd_ = -1;
  }

  // Reads what arrives within `limit`; stops at the peer's close.
  struct Read {
    std::string data;
    bool closed = false;  // orderly end of stream
    bool reset = false;   // connection reset
  };
  Read ReadUntilClose(std::chrono::milliseconds limit = 10s) {
    Read r;
    // One deadline for the whole read: a peer that sends a byte now and then cannot stretch the
    // limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(r, deadline)) {
    }
    return r;
  }

  // Reads exactly one answer, framed by Content-Length, chunked coding, or
  // (neither) the peer's close. `noBody` for HEAD and body-less statuses.
  std::string ReadAnswer(bool noBody = false, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Read r;
    // Starts with what an earlier read took beyond its own answer, as happens when pipelined
    // answers arrive together.
    r.data = std::move(pending_);
    std::size_t headEnd;
    while ((headEnd = r.data.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(r, deadline)) return take(r, r.data.size());
    }
    headEnd += 4;
    std::string head = r.data.substr(0, headEnd);
    // Finds a field only in the exact spelling given, case included, and with one blank after the
    // colon. The head still has its closing blank line, so the search for the value's end
    // succeeds.
    auto field = [&](std::string_view name) -> std::optional<std::string> {
      std::string key = "\r\n" + std::string(name) + ": ";
      std::size_t at = head.find(key);
      if (at == std::string::npos) return std::nullopt;
      std::size_t start = at + key.size();
      return head.substr(start, head.find("\r\n", start) - start);
    };
    // Skips the nine characters of "HTTP/1.1 ".
    int status = std::atoi(head.c_str() + 9);
    if (noBody || status == 204 || status == 304 || status < 200) return take(r, headEnd);
    if (auto cl = field("Content-Length")) {
      std::size_t total = headEnd + std::stoul(*cl);
      while (r.data.size() < total) {
        if (!readSome(r, deadline)) break;
      }
      // The deadline or a close may have cut the body short; then all that came is returned.
      return take(r, std::min(total, r.data.size()));
    }
    if (field("Transfer-Encoding") == "chunked") {
      std::size_t at = headEnd;
      for (;;) {
        std::size_t eol;
        while ((eol = r.data.find("\r\n", at)) == std::string::npos) {
          if (!readSome(r, deadline)) return take(r, r.data.size());
        }
        std::size_t size = std::stoul(r.data.substr(at, eol - at), nullptr, 16);
        // Past the size line's end, the data and the line end after it. With "5\r\n" at 100, eol
        // is 101 and next is 110. The last chunk, "0\r\n\r\n", comes out at five bytes, which
        // holds when no trailer fields follow. The chunk framing stays in the returned text.
        std::size_t next = eol + 2 + size + 2;
        while (r.data.size() < next) {
          if (!readSome(r, deadline)) return take(r, r.data.size());
        }
        at = next;
        if (size == 0) return take(r, at);
      }
    }
    while (readSome(r, deadline)) {
    }
    return take(r, r.data.size());
  }

  // True when the peer has closed: an orderly end within `limit`.
  bool PeerClosed(std::chrono::milliseconds limit = 10s) {
    Read r;
    r.data = std::move(pending_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(r, deadline)) {
    }
    // Bytes that came instead of a close are put back, so ReadAnswer can still return them.
    pending_ = r.data;
    return r.closed && r.data.empty();
  }

 private:
  std::string take(Read& r, std::size_t n) {
    // The rest is saved before the cut, or it would be lost. `n` must not exceed the size, since
    // substr throws beyond it.
    pending_ = r.data.substr(n);
    r.data.resize(n);
    return r.data;
  }

  // False at the end of the stream, on error or at the deadline.
  bool readSome(Read& r, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end. The cast drops fractions, so less than
    // a millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no end of stream: the caller's loop comes back and the time left is worked out
    // anew.
    if (rc < 0 && errno == EINTR) return true;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) r.closed = true;
    if (n < 0 && errno == ECONNRESET) r.reset = true;
    return false;
  }

  int fd_ = -1;
  // Bytes received after the end of the last answer taken.
  std::string pending_;
};

// Each line in `extra` must bring its own "\r\n"; the final one here is the blank line that ends
// the head.
inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace httpserver_test
