// A network namespace of the test program's own, for the programs whose tests
// start agents and daemons: what they listen on is reachable from nowhere
// else, and clashes with nothing of the machine's (a swarm's fixed ports, an
// agent listening on every address).
#pragma once

#include <string>

namespace testsupport {

// EnterOwnNetwork moves this process into a new network namespace with only
// its loopback interface, up. It must run before the process has a second
// thread: threads made later, and children, are inside; none made before.
// As root the network namespace alone is new; for another user it sits in a
// new user namespace that maps only that user and group to themselves, so
// that files keep their owners. Children see HOSTAGENT_OWN_NETNS=1, on which
// scripts/lib/private-dockerd.sh starts its daemon in this namespace rather
// than in one of the daemon's own.
struct OwnNetworkFailure {
  std::string text;       // what failed; empty when the namespace is made
  bool onlyRoot = false;  // this machine lets no user but root make one
};
OwnNetworkFailure EnterOwnNetwork();

}  // namespace testsupport
