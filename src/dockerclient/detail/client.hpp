// How a client is configured and made: the source of its variables and the
// time bounds of its requests. Client::FromEnvironment is fromLookup on the
// process environment with the default bounds; the tests make clients with
// other variables and shorter bounds, and read what a client has settled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// EnvLookup reads one environment variable; unset and empty are the same to
// the client.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Limits are the time bounds of one request. Connecting (resolution, TCP or
// socket connect) has its own limit; everything after it (proxy tunnel, TLS
// handshake, writing the request, reading the whole answer) shares the answer
// bound, so a daemon that accepts and then never answers cannot hold the caller
// for ever.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds answer = std::chrono::seconds(60);
};

// fromLookup makes a client as Client::FromEnvironment does, with the
// variables of `lookup` and the bounds of `limits`.
Result<Client> fromLookup(const EnvLookup& lookup, Limits limits = {});

// apiVersion is the API version the next request of `client` will use;
// versionSettled says whether it is settled (by DOCKER_API_VERSION or by a
// ping).
const std::string& apiVersion(const Client& client);
bool versionSettled(const Client& client);

}  // namespace dockerclient::detail
