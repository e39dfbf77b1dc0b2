#include "main/inventory.hpp"

#include <string_view>

#include "dockerclient/dockerclient.hpp"
#include "sevrank/log.hpp"

namespace {

// The short form of a container identifier. Identifiers have 64 hexadecimal
// digits; a shorter one (never seen from a daemon) is logged whole.
std::string_view shortId(std::string_view id) {
  return id.substr(0, 12);
}

}  // namespace

void logContainers() {
  // Created and asked even when Info lines are not written: the failures are
  // what the operator must see at every level.
  dockerclient::Result<dockerclient::Client> client = dockerclient::Client::FromEnvironment();
  if (!client) sevrank::LogFatalError("Failed to create Docker client: %v", client.failure());

  dockerclient::Result<std::vector<dockerclient::ContainerSummary>> containers =
      client->ListContainers();
  if (!containers) sevrank::LogFatalError("Failed to list containers: %v", containers.failure());

  for (const dockerclient::ContainerSummary& c : *containers) {
    sevrank::LogInfo("ID: %s  Name: %s  Image: %s  Status: %s\n", shortId(c.id), c.firstName,
                     c.image, c.status);
  }
}
