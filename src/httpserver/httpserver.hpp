// The HTTP/1.0 and HTTP/1.1 server: one listening socket on every address of
// the host, one handler for every request, no time limits on a request or an
// idle connection and no limit on the number of connections. Every accepted
// connection has TCP keep-alive on, so that a peer that vanished without a
// word is noticed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "httpmsg/httpmsg.hpp"
#include "result/result.hpp"

namespace httpserver {

// Options are the server's settings besides its address and handler; the
// defaults are what the agent serves with.
struct Options {
  // How long a closing connection drains what its client still sends, while
  // it waits for the client to close: at most lingerTime in all, and at most
  // lingerTimeout without a byte from the client. Closing with unread bytes
  // would send a reset, which can destroy the answer before the client has
  // read it; a client that neither closes nor stops sending is cut after
  // these. The values of nginx's lingering close.
  std::chrono::milliseconds lingerTime{30000};
  std::chrono::milliseconds lingerTimeout{5000};
};

// Server serves one handler on one listening socket.
class Server {
 public:
  // Listen opens the listener on `address`, ":" followed by a port text (a
  // decimal number from 0 to 65535 or a service name). The failure's text
  // says what stood in the way ("listen tcp :8080: bind: address already in
  // use"). The handler must outlive the server.
  static result::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                        httpmsg::HandlerRef handler,
                                                        Options options = {});
  // ~Server stops serving: open connections are cut, the threads joined.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Port is the bound port (useful with port 0).
  unsigned short Port() const;
  // Start serves on `threads` threads of its own (at least one, at most 8)
  // and returns at once; a second call does nothing.
  void Start(unsigned threads);
  // Wait blocks until accepting fails for good, or every serving thread has
  // stopped, and gives the failure's text.
  std::string Wait();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
