// The HTTP/1.0 and HTTP/1.1 server: one listening socket on every address of
// the host, one handler for every request, no time limits and no limit on
// the number of connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpmsg/httpmsg.hpp"
#include "result/result.hpp"

namespace httpserver {

// Server serves one handler on one listening socket.
class Server {
 public:
  // Listen opens the listener on `address`, ":" followed by a port text (a
  // decimal number from 0 to 65535 or a service name). The failure's text
  // says what stood in the way ("listen tcp :8080: bind: address already in
  // use"). The handler must outlive the server.
  static result::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                        httpmsg::HandlerRef handler);
  // ~Server stops serving: open connections are cut, the threads joined.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Port is the bound port (useful with port 0).
  unsigned short Port() const;
  // Start serves on `threads` threads of its own (at least one, at most 8)
  // and returns at once; a second call does nothing.
  void Start(unsigned threads);
  // Wait blocks until accepting fails for good and gives the failure's text.
  std::string Wait();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
