// Test-only: a whole exchange with a Session, without a socket. Kept out of
// session.hpp, and built into a library of its own (httpserver_testing)
// that only tests and fuzz targets link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpmsg/httpmsg.hpp"

namespace httpserver {

// What a client that sends `input` (in pieces of `piece` bytes, 0 for all at
// once) and then waits receives, computed without a socket.
struct Exchange {
  std::string answers;       // every byte the server sends
  bool closed = false;       // the server ends the connection after them
  std::size_t consumed = 0;  // input bytes taken up
};
Exchange serveBytes(httpmsg::HandlerRef handler, std::string_view input, std::size_t piece = 0,
                    std::string_view remoteAddr = "192.0.2.1:1234");

// serveSplit is serveBytes with `input` in two reads, the first of its
// first `at` bytes (at most its size).
Exchange serveSplit(httpmsg::HandlerRef handler, std::string_view input, std::size_t at,
                    std::string_view remoteAddr = "192.0.2.1:1234");

}  // namespace httpserver
