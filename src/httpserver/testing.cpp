// serveBytes and serveSplit: a Session fed as a client would feed it, read by
// read.
#include "httpserver/testing.hpp"

#include <algorithm>

#include "httpserver/session.hpp"

namespace httpserver {

namespace {

// A Session fed as a client would feed it: each read ends at
// nextEnd(bytes offered so far), or at the end of input.
template <typename NextEnd>
Exchange serve(httpmsg::HandlerRef handler, std::string_view input, std::string_view remoteAddr,
               NextEnd nextEnd) {
  Session session(handler, remoteAddr);
  Exchange result;
  std::string buffer;
  std::size_t offered = 0;
  while (!session.Closing()) {
    std::size_t used = session.Feed(buffer, result.answers);
    buffer.erase(0, used);
    result.consumed += used;
    if (used > 0 && !buffer.empty()) continue;
    if (offered == input.size()) break;
    const std::size_t end = std::min(nextEnd(offered), input.size());
    buffer.append(input.substr(offered, end - offered));
    offered = end;
  }
  result.closed = session.Closing();
  return result;
}

}  // namespace

Exchange serveBytes(httpmsg::HandlerRef handler, std::string_view input, std::size_t piece,
                    std::string_view remoteAddr) {
  if (piece == 0) piece = input.size() ? input.size() : 1;
  return serve(handler, input, remoteAddr,
               [piece](std::size_t offered) { return offered + piece; });
}

Exchange serveSplit(httpmsg::HandlerRef handler, std::string_view input, std::size_t at,
                    std::string_view remoteAddr) {
  return serve(handler, input, remoteAddr,
               [at, &input](std::size_t offered) { return offered < at ? at : input.size(); });
}

}  // namespace httpserver
