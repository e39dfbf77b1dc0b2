#include "dockerclient/dockerclient.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "dockerclient/detail/address.hpp"
#include "dockerclient/detail/answer.hpp"
#include "dockerclient/detail/client.hpp"
#include "dockerclient/detail/proxy.hpp"
#include "dockerclient/detail/tlsconfig.hpp"
#include "dockerclient/detail/transport.hpp"
#include "dockerclient/detail/version.hpp"

namespace dockerclient {
namespace {

// A list answer larger than this is not believed: even many thousands of
// containers with generous labels stay far below it.
constexpr std::size_t kListBodyLimit = std::size_t{256} << 20;
// The ping answers "OK"; nothing of a longer body is used.
constexpr std::size_t kPingBodyLimit = 4096;

}  // namespace

struct Client::Impl {
  detail::Endpoint endpoint;
  std::string version{detail::kDefaultApiVersion};
  bool settled = false;

  // The version from the daemon's ping. A failed ping leaves the version as
  // it was and unsettled, and the request that follows decides the outcome.
  void negotiate() {
    const std::string ping = detail::joinPath(endpoint.address.basePath, "/_ping");
    detail::Exchange x = detail::roundTrip(endpoint, "HEAD", ping, kPingBodyLimit);
    if (!x || x->status != 200) {
      x = detail::roundTrip(endpoint, "GET", ping, kPingBodyLimit);
      if (!x || x->status < 200 || x->status > 399 || x->bodyReadFailure) return;
    }
    std::optional<std::string> v = detail::negotiatedVersion(x->apiVersion, version);
    if (!v) return;
    version = std::move(*v);
    settled = true;
  }
};

namespace detail {

// What the functions of this file may reach of a Client from outside it.
struct ClientAccess {
  using Impl = Client::Impl;
  static Client make(std::unique_ptr<Impl> impl) { return Client(std::move(impl)); }
  static const Impl& impl(const Client& client) { return *client.impl_; }
};

Result<Client> fromLookup(const EnvLookup& lookup, Limits limits) {
  auto impl = std::make_unique<ClientAccess::Impl>();
  Endpoint& ep = impl->endpoint;
  ep.address = defaultDaemonAddress();
  ep.limits = limits;

  // With DOCKER_CERT_PATH alone, TLS is spoken over the default socket: the
  // settings are never dropped in silence.
  if (std::string certPath = lookup("DOCKER_CERT_PATH"); !certPath.empty()) {
    Result<TlsContext> tls = loadTlsContext(certPath);
    if (!tls) return tls.failure();
    ep.tls = std::move(*tls);
  }
  if (std::string host = lookup("DOCKER_HOST"); !host.empty()) {
    Result<DaemonAddress> a = parseDaemonAddress(host);
    if (!a) return a.failure();
    ep.address = std::move(*a);
  }
  Result<std::optional<std::string>> v = parseVersionSetting(lookup("DOCKER_API_VERSION"));
  if (!v) return v.failure();
  if (*v) {
    impl->version = std::move(**v);
    impl->settled = true;
  }
  ep.proxy = readProxyVars(lookup);
  return ClientAccess::make(std::move(impl));
}

const std::string& apiVersion(const Client& client) {
  return ClientAccess::impl(client).version;
}

bool versionSettled(const Client& client) {
  return ClientAccess::impl(client).settled;
}

}  // namespace detail

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::FromEnvironment() {
  return detail::fromLookup([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

Result<std::vector<ContainerSummary>> Client::ListContainers() {
  Impl& d = *impl_;
  if (!d.settled) d.negotiate();
  const std::string target =
      detail::joinPath(d.endpoint.address.basePath, "/v" + d.version + "/containers/json") +
      "?all=1";
  return detail::classifyListExchange(detail::roundTrip(d.endpoint, "GET", target, kListBodyLimit),
                                      detail::requestUrl(d.endpoint, target),
                                      d.endpoint.address.text);
}

}  // namespace dockerclient
