// A client for the Docker Engine API, just wide enough for the container
// inventory: it is created from the environment and lists every container.
//
// All failures come back as values carrying a message text; nothing here
// throws. Networking runs on a private io_context on the calling thread, so a
// call blocks until its answer is in (or its bounds are reached).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "result/result.hpp"

namespace dockerclient {

// Result and Failure are what every call that can fail gives: the value, or
// a Failure whose text says why.
using result::Failure;
using result::Result;

// ContainerSummary holds the four members of a container summary that the
// inventory logs.
struct ContainerSummary {
  std::string id;         // "Id", whole
  std::string firstName;  // first element of "Names", empty when there is none
  std::string image;      // "Image"
  std::string status;     // "Status"

  friend bool operator==(const ContainerSummary&, const ContainerSummary&) = default;
};

namespace detail {
struct ClientAccess;
}

// Client talks to one daemon, the one its environment names.
class Client {
 public:
  // FromEnvironment reads DOCKER_CERT_PATH, DOCKER_HOST and
  // DOCKER_API_VERSION (in that order; the first bad one gives the failure),
  // then the proxy variables; unset and empty are the same. It sends nothing
  // to the daemon.
  static Result<Client> FromEnvironment();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // ListContainers gives every container, running or stopped, in the
  // daemon's order. It negotiates the API version first while that is not
  // settled. Each request has 10 s to
  // connect (resolution included) and then 60 s for everything else (proxy
  // tunnel, TLS handshake, the whole answer), so that a daemon that accepts
  // and never answers cannot hold the caller for ever.
  Result<std::vector<ContainerSummary>> ListContainers();

 private:
  friend struct detail::ClientAccess;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dockerclient
