// One HTTP/1.1 request to the daemon on a connection of its own, with the
// answer read whole or the reason there is none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dockerclient/detail/address.hpp"
#include "dockerclient/detail/answer.hpp"
#include "dockerclient/detail/client.hpp"
#include "dockerclient/detail/proxy.hpp"
#include "dockerclient/detail/tlsconfig.hpp"
#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// Endpoint is how to reach the daemon.
struct Endpoint {
  DaemonAddress address;
  TlsContext tls;  // null: plain HTTP
  ProxyVars proxy;
  Limits limits;
};

// hostHeader is the Host header of requests to `endpoint`, requestUrl the
// written form of the URL of `target` there.
std::string hostHeader(const Endpoint& endpoint);
std::string requestUrl(const Endpoint& endpoint, std::string_view target);

// Sends `method` (without a body) for `target` (origin form, already under the
// base path) and reads the answer, or gives the reason there is none. A
// successful answer's body is read up to `successBodyLimit` bytes, an error
// answer's up to kErrorBodyLimit.
Exchange roundTrip(const Endpoint& endpoint, std::string_view method, std::string_view target,
                   std::size_t successBodyLimit);

}  // namespace dockerclient::detail
