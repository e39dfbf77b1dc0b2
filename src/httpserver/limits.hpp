// The server's limits on what a request and its answer may hold, which the
// session, the judging of a request, the framing of an answer and the
// buffers all keep to.
#pragma once

#include <cstddef>

namespace httpserver {

// The largest request head: request line, header fields and the blank line
// that ends them. A longer one is answered 431 and ends the connection.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;
// A request body that no handler reads is read and dropped up to this size so
// that the connection can carry the next request; a longer one ends the
// connection after the answer.
inline constexpr std::size_t kMaxDiscardBytes = 256 * 1024;
// The part of a handler's body held back before the framing is chosen: a body
// complete within it is sent with Content-Length, a longer one chunked (or,
// to an HTTP/1.0 client, delimited by closing).
inline constexpr std::size_t kBodyBufferBytes = 2048;
// Feed takes no further pipelined request once this many answer bytes wait.
inline constexpr std::size_t kFlushBytes = 64 * 1024;

}  // namespace httpserver
