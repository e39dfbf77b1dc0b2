#include "support/ownnetwork.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// In a new user namespace: the user and group the process had outside,
// mapped to themselves. setgroups is denied first, as the kernel requires
// before an unprivileged gid_map.
std::string MapUser(uid_t uid, gid_t gid) {
  if (!WriteFile("/proc/self/setgroups", "deny")) return Errno("writing /proc/self/setgroups");
  if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
    return Errno("writing /proc/self/uid_map");
  if (!WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return Errno("writing /proc/self/gid_map");
  return "";
}

// Drops what the new user namespace gave: the tests then run with this
// user's rights alone, as they would outside it.
std::string DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capset, &header, none) != 0) return Errno("capset");
  return "";
}

std::string LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failed;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failed = Errno("SIOCGIFFLAGS lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = Errno("SIOCSIFFLAGS lo");
  }
  close(fd);
  return failed;
}

}  // namespace

OwnNetworkFailure EnterOwnNetwork() {
  // Read before the new user namespace, where they are unmapped until set.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const bool root = uid == 0;
  if (!root && unshare(CLONE_NEWUSER) != 0) {
    const bool refused = errno == EPERM || errno == ENOSPC;  // forbidden, or a limit of 0
    return {Errno("unshare(CLONE_NEWUSER)"), refused};
  }
  if (!root) {
    if (std::string failed = MapUser(uid, gid); !failed.empty()) return {failed};
  }
  if (unshare(CLONE_NEWNET) != 0) return {Errno("unshare(CLONE_NEWNET)")};
  if (std::string failed = LoopbackUp(); !failed.empty()) return {failed};
  if (!root) {
    if (std::string failed = DropCapabilities(); !failed.empty()) return {failed};
  }
  setenv("HOSTAGENT_OWN_NETNS", "1", 1);
  return {};
}

}  // namespace testsupport
