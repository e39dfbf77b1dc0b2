// What a test that runs the server in its own process can see of it and do
// to it from outside its code: the server's end of a connection among the
// process's descriptors, and a fault in one of its event loops.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace httpserver_test {

// The descriptors of this process, with what each one refers to
// ("socket:[123]", "anon_inode:[eventpoll]", a path).
inline std::vector<std::pair<int, std::string>> OpenDescriptors() {
  std::vector<std::pair<int, std::string>> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[256];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    found.emplace_back(fd, std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(dir);
  return found;
}

inline int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// ServerEnd is the descriptor of the server's end of the loopback
// connection from `clientPort` to `serverPort` in this process, or -1 when
// there is none (not yet accepted, or closed).
inline int ServerEnd(int serverPort, int clientPort) {
  for (const auto& [fd, what] : OpenDescriptors()) {
    if (what.rfind("socket:", 0) != 0) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (portOf(local) == serverPort && portOf(peer) == clientPort) return fd;
  }
  return -1;
}

// BreakAnEventLoop makes the next wait of one of the server's event loops
// fail, as a broken epoll descriptor would: the first epoll descriptor of
// this process is replaced by one of /dev/null, on which epoll_wait fails
// with EINVAL, and every eventfd (the loops' mailboxes) is written to, so
// that a loop asleep on the old epoll instance wakes and waits again, now
// on the replacement. In the server's tests only its loops hold epoll and
// eventfd descriptors. Gives the descriptor replaced, or -1.
inline int BreakAnEventLoop() {
  int broken = -1;
  const auto open = OpenDescriptors();
  for (const auto& [fd, what] : open) {
    if (what == "anon_inode:[eventpoll]") {
      broken = fd;
      break;
    }
  }
  if (broken < 0) return -1;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup3(null, broken, O_CLOEXEC) != broken) return -1;
  ::close(null);
  for (const auto& [fd, what] : open) {
    if (what != "anon_inode:[eventfd]") continue;
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != sizeof one) return -1;
  }
  return broken;
}

}  // namespace httpserver_test
