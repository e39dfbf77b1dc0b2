// Peer addresses in the text form of the request log.
#include "httpserver/peer.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace httpserver {

// Gives the length without the closing NUL. `size` must be at least 1, or `size - 1` wraps around.
std::size_t formatPeer(const sockaddr_storage& peer, char* out, std::size_t size) noexcept {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&peer);
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
  int n = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    unsigned port = ntohs(a6->sin6_port);
    // An IPv4 client on an IPv6 socket arrives in mapped form; the last 4 of the 16 bytes are its
    // address, printed as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
      n = std::snprintf(out, size, "%s:%u", host, port);
    } else {
      ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
      if (a6->sin6_scope_id != 0) {
        std::size_t len = std::strlen(host);
        char name[IF_NAMESIZE];
        if (::if_indextoname(a6->sin6_scope_id, name)) {
          std::snprintf(host + len, sizeof host - len, "%%%s", name);
        } else {
          // The interface may have no name any more, so its index stands in.
          std::snprintf(host + len, sizeof host - len, "%%%u", a6->sin6_scope_id);
        }
      }
      // The brackets keep the address's own colons apart from the port's.
      n = std::snprintf(out, size, "[%s]:%u", host, port);
    }
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    n = std::snprintf(out, size, "%s:%u", host, static_cast<unsigned>(ntohs(a4->sin_port)));
  }
  // snprintf returns the length it needed, not what fitted: 20 needed with a `size` of 16 gives
  // 15.
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

}  // namespace httpserver
