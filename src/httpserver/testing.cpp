// serveBytes: a Session fed as a client would feed it, piece by piece.
#include "httpserver/testing.hpp"

#include <algorithm>

#include "httpserver/session.hpp"

namespace httpserver {

Exchange serveBytes(httpmsg::HandlerRef handler, std::string_view input, std::size_t piece,
                    std::string_view remoteAddr) {
  Session session(handler, remoteAddr);
  Exchange result;
  std::string buffer;
  std::size_t offered = 0;
  if (piece == 0) piece = input.size() ? input.size() : 1;
  while (!session.Closing()) {
    std::size_t used = session.Feed(buffer, result.answers);
    buffer.erase(0, used);
    result.consumed += used;
    if (used > 0 && !buffer.empty()) continue;
    if (offered == input.size()) break;
    std::size_t n = std::min(piece, input.size() - offered);
    buffer.append(input.substr(offered, n));
    offered += n;
  }
  result.closed = session.Closing();
  return result;
}

}  // namespace httpserver
