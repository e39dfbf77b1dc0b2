// The usual proxy rule for TCP daemon addresses: HTTP_PROXY for plain and
// HTTPS_PROXY for TLS connections (upper case before lower case), NO_PROXY for
// the exceptions, and never a proxy for localhost or a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dockerclient/detail/client.hpp"
#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// ProxyVars are the proxy variables as the environment sets them.
struct ProxyVars {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// readProxyVars reads them, upper case before lower case.
ProxyVars readProxyVars(const EnvLookup& lookup);

// Proxy is a proxy to go through, as proxyFor chooses it.
struct Proxy {
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // the Proxy-Authorization value, when the URL has credentials
};

// proxyFor gives the proxy for a connection to `host` (without brackets) and
// `port` (never empty), plain or TLS, or nothing when the connection goes
// direct. The
// failure is a proxy that is configured but cannot be used.
Result<std::optional<Proxy>> proxyFor(const ProxyVars& vars, bool tls, std::string_view host,
                                      std::string_view port);

// noProxyMatches says whether NO_PROXY exempts `host` and `port`.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace dockerclient::detail
