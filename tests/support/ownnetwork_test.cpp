// A program built with the own-network main runs where only its loopback
// interface exists, up, and tells its children so.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks from inside the process what main set up before the tests began: first the interfaces and
// the environment, then the namespace against the parent's. Two processes share a network
// namespace exactly when their /proc links read the same, so NamespaceOf returns the link's text,
// or an empty string when it cannot be read.
std::string NamespaceOf(const std::string& process) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + process + "/ns/net";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST(OwnNetwork, OnlyLoopbackAndItIsUp) {
  std::vector<std::string> names;
  // The array ends at an entry with index 0; if the call fails, names stays empty and the
  // comparison fails.
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    if_freenameindex(all);
  }
  EXPECT_EQ(names, std::vector<std::string>{"lo"});

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  close(fd);
  EXPECT_TRUE(request.ifr_flags & IFF_UP);

  const char* told = std::getenv("HOSTAGENT_OWN_NETNS");
  EXPECT_STREQ(told ? told : "(unset)", "1");
}

TEST(OwnNetwork, NotThatOfWhoStartedIt) {
  const std::string parent = NamespaceOf(std::to_string(getppid()));
  // An empty name would differ from this process's own and let the last check pass without proof.
  if (parent.empty() && geteuid() != 0)
    GTEST_SKIP() << "not root: from its own user namespace this program may not read its parent's";
  ASSERT_FALSE(parent.empty()) << "the parent's network namespace cannot be read";
  EXPECT_NE(NamespaceOf("self"), parent);
}

}  // namespace
