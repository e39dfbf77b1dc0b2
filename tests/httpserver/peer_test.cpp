// The peer's text as request lines show it, for each kind of address.
#include "httpserver/detail/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The storage starts as all zeros and is then filled through its IPv4 view, with the port in
// network order as the socket calls leave it.
sockaddr_storage v4(const char* address, unsigned port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &a->sin_addr);
  return s;
}

// A scope of 0 means no zone, which is what addresses without a "%" part in their expected text
// use.
sockaddr_storage v6(const char* address, unsigned port, unsigned scope = 0) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<std::uint16_t>(port));
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, address, &a->sin6_addr);
  return s;
}

std::string text(const sockaddr_storage& s, std::size_t size = 80) {
  char out[80];
  // The filler makes the terminator check mean something: out[n] is zero only if formatPeer wrote
  // it there.
  std::memset(out, 'x', sizeof out);
  std::size_t n = httpserver::formatPeer(s, out, size);
  EXPECT_EQ(out[n], '\0');
  return std::string(out, n);
}

TEST(PeerTest, EveryKindOfAddress) {
  struct Case {
    sockaddr_storage peer;
    std::string want;
  };
  // The index of "lo" is looked up, not assumed, because the text must turn it back into the name.
  // An index that no interface has, 4000000000 here, is expected as a plain number instead.
  const unsigned lo = if_nametoindex("lo");
  const Case cases[] = {
      {v4("127.0.0.1", 45678), "127.0.0.1:45678"},
      {v4("0.0.0.0", 0), "0.0.0.0:0"},
      {v4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {v4("10.20.3.100", 80), "10.20.3.100:80"},
      {v6("::ffff:192.0.2.1", 1234), "192.0.2.1:1234"},
      {v6("::1", 8080), "[::1]:8080"},
      {v6("2001:db8::8:800:200c:417a", 443), "[2001:db8::8:800:200c:417a]:443"},
      {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {v6("fe80::1", 1, lo), "[fe80::1%lo]:1"},
      {v6("fe80::1", 1, 4000000000u), "[fe80::1%4000000000]:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.peer), c.want);
}

TEST(PeerTest, TextIsCutToTheRoomGiven) {
  // The room includes the terminator: 5 bytes hold "10.2" and its zero, and 1 byte holds just the
  // zero.
  EXPECT_EQ(text(v4("10.20.3.100", 80), 5), "10.2");
  EXPECT_EQ(text(v6("::1", 8080), 1), "");
}

}  // namespace
