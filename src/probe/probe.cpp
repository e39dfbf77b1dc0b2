// hostagent-probe [PORT]: asks the agent on this machine for its health report
// and exits 0 when it answers 200, 1 otherwise (refused, timed out, any other
// status, a malformed answer). For container health checks and exec probes,
// where there is no shell or HTTP client.
//
// The port is the argument when given; else PORT from the environment; else
// PORT from ".env" in the working directory (the agent's own precedence, so
// that the probe finds the agent in the directory the agent runs in); else
// 8080. An empty value means 8080, as for the agent. Only numbers: a static
// image has no services database to look names up in.
//
// Everything is bounded by one deadline, kTimeout, from start to the status
// line. Nothing is written to standard output; a failure writes one line to
// standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/envfile.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTimeout{2000};
constexpr std::string_view kDefaultPort = "8080";

int fail(const std::string& why) {
  std::fprintf(stderr, "hostagent-probe: %s\n", why.c_str());
  return 1;
}

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// PORT from ".env", or nothing when the file is absent, malformed or lacks it.
std::optional<std::string> portFromEnvFile() {
  const int fd = ::open(".env", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      if (n < 0) return std::nullopt;
      break;
    }
  }
  std::optional<envfile::Entries> entries = envfile::ParseEnvText(text);
  if (!entries) return std::nullopt;
  for (const auto& [key, value] : *entries) {
    if (key == "PORT") return value;
  }
  return std::nullopt;
}

std::string chosenPort(int argc, char** argv) {
  std::string port;
  if (argc > 1) {
    port = argv[1];
  } else if (const char* env = std::getenv("PORT")) {
    port = env;
  } else if (auto fromFile = portFromEnvFile()) {
    port = *fromFile;
  }
  return port.empty() ? std::string(kDefaultPort) : port;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// "HTTP/1.x 200 ..." is healthy; anything else is not.
bool statusIs200(std::string_view head) {
  return head.size() >= 13 && head.starts_with("HTTP/1.") && head[8] == ' ' &&
         head.substr(9, 3) == "200" && (head[12] == ' ' || head[12] == '\r');
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point deadline = Clock::now() + kTimeout;
  const std::string portText = chosenPort(argc, argv);
  const std::optional<std::uint16_t> port = parsePort(portText);
  if (!port) return fail("not a port number: \"" + portText + "\"");

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return fail(errnoText("socket"));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "127.0.0.1:" + std::to_string(*port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(errnoText(("connect " + where).c_str()));
    if (!waitFor(sock.get(), POLLOUT, deadline))
      return fail(errnoText(("connect " + where).c_str()));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
      errno = error;
      return fail(errnoText(("connect " + where).c_str()));
    }
  }

  const std::string request = "GET /health HTTP/1.1\r\nHost: " + where +
                              "\r\nUser-Agent: hostagent-probe\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(sock.get(), POLLOUT, deadline)) return fail(errnoText("send"));
    } else {
      return fail(errnoText("send"));
    }
  }

  // The status line is all that matters; reading stops at the end of the
  // head, so a large body never delays the verdict.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!waitFor(sock.get(), POLLIN, deadline)) return fail(errnoText("read"));
    } else {
      return fail(errnoText("read"));
    }
  }
  if (statusIs200(head)) return 0;
  const std::string line = head.substr(0, head.find("\r\n"));
  return fail(line.empty() ? "no answer from " + where : "answer from " + where + ": " + line);
}
