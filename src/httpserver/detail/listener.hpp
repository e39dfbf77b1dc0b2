// The listening socket: the port text of an address, and opening the socket.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace httpserver {

// resolvePort gives the port of `address` (":" and a port text): a decimal
// number from 0 to 65535, or a service name of the system's table for "tcp".
// The failure's text names the address ("listen tcp: address :65536: invalid
// port").
result::Result<unsigned short> resolvePort(std::string_view address);

// Listener is a listening socket and the port it is bound to.
struct Listener {
  int fd = -1;
  unsigned short port = 0;
};

// openListener opens a listening TCP socket on every address of the host:
// one IPv6 socket that takes IPv4 clients too, or an IPv4 socket where the
// host has no IPv6. The failure's text names the step that failed ("listen
// tcp :8080: bind: address already in use"); no descriptor is left open then.
result::Result<Listener> openListener(std::string_view address);

// pauseText writes a pause as the accept line shows it: "5ms", "640ms", "1s".
std::string pauseText(std::chrono::milliseconds pause);

// errnoText is strerror's text of `err` with a lower-case first letter, as it
// reads inside a longer message: "bind: address already in use".
std::string errnoText(int err);

}  // namespace httpserver
