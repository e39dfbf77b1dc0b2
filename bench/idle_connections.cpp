// Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET /health on
// each and reads its answer, then holds them all idle for SECONDS and exits.
// Prints "ready" on standard output once every connection has its answer, so
// that a script can measure the server's memory while they are held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  int seconds = std::atoi(argv[3]);
  rlimit lim{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
  setrlimit(RLIMIT_NOFILE, &lim);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const char req[] = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1))
      return 1;
    std::string answer;
    while (answer.find("\"}\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d: no answer\n", i);
        return 1;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  for (int fd : fds) close(fd);
  return 0;
}
