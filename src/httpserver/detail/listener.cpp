/*
 * Turns an address such as ":8080" into a bound, listening, non-blocking TCP socket. openListener
 * first has resolvePort read the port, then tries a dual-stack IPv6 socket and falls back to IPv4
 * where the host lacks IPv6. Failures come back as text in a Result, with errnoText wording the
 * system's part. On success the descriptor passes to the caller, as Listener has no destructor to
 * close it.
 */
#include "httpserver/detail/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "httpmsg/tokens.hpp"

namespace httpserver {

// strerror's text with a lower-case first letter, as it reads inside a
// longer message: "bind: address already in use".
std::string errnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which may return a fixed string and leave buf untouched, so only
  // the returned pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // A second capital marks an abbreviation, which keeps its case; "Address already in use" is
  // lowered.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = httpmsg::LowerAscii(s[0]);
  }
  return s;
}

result::Result<unsigned short> resolvePort(std::string_view address) {
  // The last colon must also be the first character, so "localhost:80" and "[::1]:80" are both
  // refused below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return result::Failure{"listen tcp: address " + std::string(address) +
                           ": missing port in address"};
  }
  if (colon != 0) {
    return result::Failure{"listen tcp: address " + std::string(address) +
                           ": only \":port\" is supported"};
  }
  std::string_view text = address.substr(1);
  if (text.empty()) return 0;  // like port 0: the system picks one
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long v = 0;
    for (char c : text) {
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so v never passes 655359 and cannot overflow, however long the
      // text is. Leading zeros do no harm: ":0080" is 80.
      if (v > 65535) {
        return result::Failure{"listen tcp: address " + std::string(address) + ": invalid port"};
      }
    }
    return static_cast<unsigned short>(v);
  }
  std::string name(text);
  // c_str() would end at an embedded NUL, and a name cut short there could match a service that
  // was not asked for.
  if (name.find('\0') == std::string::npos) {
    servent entry;
    servent* found = nullptr;
    char buf[4096];
    // An unknown name can also return 0, with `found` left null, so both are tested.
    if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
      return ntohs(static_cast<std::uint16_t>(found->s_port));
    }
  }
  return result::Failure{"listen tcp: lookup tcp/" + name + ": unknown port"};
}

result::Result<Listener> openListener(std::string_view address) {
  Listener l;
  result::Result<unsigned short> port = resolvePort(address);
  if (!port) return port.failure();
  // `err` is passed by value, so the close cannot overwrite the errno being reported.
  auto fail = [&](const char* step, int err) -> result::Result<Listener> {
    if (l.fd >= 0) ::close(l.fd);
    return result::Failure{"listen tcp " + std::string(address) + ": " + step + ": " +
                           errnoText(err)};
  };
  const int one = 1;
  const int zero = 0;

  l.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(*port);
    // Set before bind, so that taking IPv4 clients does not hang on the system's default.
    if (::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return fail("setsockopt", errno);
    }
    if (::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return fail("setsockopt", errno);
    }
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) return fail("bind", errno);
      ::close(l.fd);  // IPv6 is switched off on this host
      // The -1 leads into the IPv4 branch and keeps `fail` from closing the descriptor a second
      // time.
      l.fd = -1;
    }
  } else if (errno != EAFNOSUPPORT) {
    return fail("socket", errno);
  }

  if (l.fd < 0) {
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0) return fail("socket", errno);
    if (::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return fail("setsockopt", errno);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(*port);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind", errno);
  }

  if (::listen(l.fd, SOMAXCONN) != 0) return fail("listen", errno);
  // The port is read back because port 0 lets the system choose; sockaddr_storage has room for
  // either family.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail("getsockname", errno);
  }
  l.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

std::string pauseText(std::chrono::milliseconds pause) {
  long long ms = pause.count();
  // Only whole seconds are shortened: 1000 gives "1s", 1500 gives "1500ms" and 0 gives "0ms".
  if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace httpserver
