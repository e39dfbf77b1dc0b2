// Peer addresses in the text form of the request log.
#include "httpserver/detail/peer.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "httpserver/detail/wire.hpp"

namespace httpserver {
namespace {

// Room for "[" address "%" zone "]:" port.
constexpr std::size_t kMaxText = 1 + INET6_ADDRSTRLEN + 1 + IF_NAMESIZE + 2 + 5;

// IPv4 in dotted decimal by hand: inet_ntop formats it with sprintf, which
// made a large part of the user-space work of a connection that asks one
// thing.
char* putIPv4(char* to, const unsigned char* b) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *to++ = '.';
    to = wire::putDecimal(to, b[i]);
  }
  return to;
}

char* putPort(char* to, std::uint16_t networkOrder) noexcept {
  *to++ = ':';
  return wire::putDecimal(to, ntohs(networkOrder));
}

}  // namespace

std::size_t formatPeer(const sockaddr_storage& peer, char* out, std::size_t size) noexcept {
  if (size == 0) return 0;
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&peer);
  char text[kMaxText];
  char* end = text;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      end = putIPv4(end, &a6->sin6_addr.s6_addr[12]);
    } else {
      *end++ = '[';
      if (::inet_ntop(AF_INET6, &a6->sin6_addr, end, INET6_ADDRSTRLEN)) end += std::strlen(end);
      if (a6->sin6_scope_id != 0) {
        *end++ = '%';
        char name[IF_NAMESIZE];
        if (::if_indextoname(a6->sin6_scope_id, name)) {
          end = std::copy(name, name + strnlen(name, IF_NAMESIZE), end);
        } else {
          end = wire::putDecimal(end, a6->sin6_scope_id);
        }
      }
      *end++ = ']';
    }
    end = putPort(end, a6->sin6_port);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    end = putIPv4(end, reinterpret_cast<const unsigned char*>(&a4->sin_addr));
    end = putPort(end, a4->sin_port);
  }
  const std::size_t n = std::min(static_cast<std::size_t>(end - text), size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

}  // namespace httpserver
