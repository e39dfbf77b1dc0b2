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

// A user namespace of one user: this process's, mapped to itself. setgroups
// is denied first, as the kernel requires before an unprivileged gid_map.
std::string EnterUserNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return Errno("unshare(CLONE_NEWUSER)");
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

std::string EnterOwnNetwork() {
  const bool root = geteuid() == 0;
  if (!root) {
    if (std::string failed = EnterUserNamespace(); !failed.empty()) return failed;
  }
  if (unshare(CLONE_NEWNET) != 0) return Errno("unshare(CLONE_NEWNET)");
  if (std::string failed = LoopbackUp(); !failed.empty()) return failed;
  if (!root) {
    if (std::string failed = DropCapabilities(); !failed.empty()) return failed;
  }
  setenv("HOSTAGENT_OWN_NETNS", "1", 1);
  return "";
}

}  // namespace testsupport
