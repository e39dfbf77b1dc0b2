// The usual proxy rule for TCP daemon addresses: HTTP_PROXY for plain and
// HTTPS_PROXY for TLS connections (upper case before lower case), NO_PROXY for
// the exceptions, and never a proxy for localhost or a loopback address.
#pragma once

#include <string>
#include <string_view>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient {

struct ProxyVars {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

ProxyVars ReadProxyVars(const EnvLookup& lookup);

struct ProxyChoice {
  bool use = false;
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // the Proxy-Authorization value, when the URL has credentials
  std::string failure;        // a proxy is configured but cannot be used
};

// The proxy for a connection to `host` (without brackets) and `port` (never
// empty), plain or TLS.
ProxyChoice ProxyFor(const ProxyVars& vars, bool tls, std::string_view host, std::string_view port);

// Whether NO_PROXY exempts `host` and `port`.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace dockerclient
