// A client for the Docker Engine API, just wide enough for the container
// inventory: it is created from the environment and lists every container.
//
// All failures come back as values carrying a message text; nothing here
// throws. Networking runs on a private io_context on the calling thread, so a
// call blocks until its answer is in (or its bounds are reached).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace dockerclient {

// Every call that can fail gives a Result: the value, or a Failure whose
// text says why.
using result::Failure;
using result::Result;

// The four members of a container summary that the inventory logs.
struct ContainerSummary {
  std::string id;         // "Id", whole
  std::string firstName;  // first element of "Names", empty when there is none
  std::string image;      // "Image"
  std::string status;     // "Status"

  friend bool operator==(const ContainerSummary&, const ContainerSummary&) = default;
};

// Reads one environment variable; unset and empty are the same to the client.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Time bounds of one request. Connecting (resolution, TCP or socket connect)
// has its own limit; everything after it (proxy tunnel, TLS handshake, writing
// the request, reading the whole answer) shares the answer bound, so a daemon
// that accepts and then never answers cannot hold the caller for ever.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds answer = std::chrono::seconds(60);
};

class Client {
 public:
  // Reads DOCKER_CERT_PATH, DOCKER_HOST and DOCKER_API_VERSION (in that
  // order; the first bad one gives the failure), then the proxy variables.
  // Sends nothing to the daemon.
  static Result<Client> FromEnvironment();
  // The same with another source of variables and other time bounds (tests).
  static Result<Client> FromLookup(const EnvLookup& lookup, Limits limits = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Every container, running or stopped, in the daemon's order. Negotiates the
  // API version first while it is not settled.
  Result<std::vector<ContainerSummary>> ListContainers();

  // The API version the next request will use, and whether it is settled.
  const std::string& ApiVersion() const noexcept;
  bool VersionSettled() const noexcept;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dockerclient
