// How long the server holds on to a connection whose peer has gone quiet:
// every accepted socket probes its peer (TCP keep-alive), and a closing
// connection drains what its client still sends for a bounded time only,
// yet long enough that its last answer is not destroyed by a reset.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "handler.hpp"
#include "httpserver/httpserver.hpp"
#include "inprocess.hpp"

namespace {

using namespace httpserver_test;
using std::chrono::milliseconds;

std::unique_ptr<httpserver::Server> serving(const TestHandler& handler,
                                            httpserver::Options options = {}) {
  auto listening = httpserver::Server::Listen(":0", handler, options);
  EXPECT_TRUE(listening) << listening.failure().text;
  if (!listening) return nullptr;
  (*listening)->Start(2);
  return std::move(*listening);
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Waits until the server's end of `client`'s connection is closed, within
// `limit`; `meanwhile` runs between the looks.
template <class F>
bool serverEndCloses(const httpserver::Server& server, const Client& client,
                     std::chrono::milliseconds limit, F meanwhile) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (ServerEnd(server.Port(), client.LocalPort()) < 0) return true;
    meanwhile();
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Read from the server's end of an accepted connection, as the kernel holds
// them: on, a first probe after 15 s of silence, one every 15 s, nine
// unanswered ones; and urgent data in the stream.
TEST(ConnectionLifetime, EveryAcceptedSocketProbesItsPeer) {
  TestHandler handler;
  auto server = serving(handler);
  ASSERT_TRUE(server);
  for (int family : {AF_INET, AF_INET6}) {
    Client c = Client::Connect(server->Port(), family);
    if (!c.valid() && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback on this host";
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.Send(Get("/hello")));
    ASSERT_EQ(c.ReadAnswer().substr(0, 15), "HTTP/1.1 200 OK");  // accepted and served
    const int fd = ServerEnd(server->Port(), c.LocalPort());
    ASSERT_GE(fd, 0) << family;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << family;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15) << family;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << family;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << family;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_OOBINLINE), 1) << family;
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1) << family;
  }
}

// A request whose body the handler leaves unread, answered with a close:
// the server drains the body that the client still sends.
const std::string kUnreadBody =
    "POST /hello HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: 1000000\r\n\r\n";

// A client that neither closes nor stops sending is cut once the drain's
// time is up: in all, however steadily it sends, or since its last byte.
TEST(ConnectionLifetime, ADrainingConnectionIsCutAfterItsBound) {
  struct Case {
    const char* name;
    httpserver::Options options;
    bool keepsSending;
  };
  const Case cases[] = {
      {"keeps sending a byte at a time", {.lingerTime = 100ms, .lingerTimeout = 1h}, true},
      {"neither sends nor closes", {.lingerTime = 1h, .lingerTimeout = 100ms}, false},
  };
  for (const Case& c : cases) {
    TestHandler handler;
    auto server = serving(handler, c.options);
    ASSERT_TRUE(server) << c.name;
    Client client = Client::Connect(server->Port());
    ASSERT_TRUE(client.valid()) << c.name;
    ASSERT_TRUE(client.Send(kUnreadBody + "some of the body")) << c.name;
    // The answer, then the end of what the server sends: it has shut its side.
    Received r = client.ReadUntilClose(5s);
    ASSERT_EQ(r.data.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    ASSERT_TRUE(r.closed) << c.name;
    ASSERT_GE(ServerEnd(server->Port(), client.LocalPort()), 0) << c.name << ": already closed";
    int sent = 0;
    EXPECT_TRUE(serverEndCloses(*server, client, 10s, [&] {
      if (c.keepsSending && ::send(client.fd(), "x", 1, MSG_NOSIGNAL) == 1) ++sent;
    })) << c.name;
    if (c.keepsSending) {
      EXPECT_GT(sent, 1) << c.name;
    }
  }
}

// A client that sends a little more after its closing request, while the
// answer is on its way, and then stops: the server drains it, closes with
// nothing unread after its bound, and the client reads the whole answer,
// then the orderly end, however short the bound. The client's small
// receive window keeps the server sending until long after those bytes came.
TEST(ConnectionLifetime, TheLastAnswerSurvivesABoundedDrain) {
  TestHandler handler;
  auto server = serving(handler, {.lingerTime = 1ms, .lingerTimeout = 1ms});
  ASSERT_TRUE(server);
  constexpr std::size_t kBody = 16 << 20;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Client client(fd);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(client.Send("GET /big?n=" + std::to_string(kBody) + " HTTP/1.0\r\n\r\n"));
  // The head has come: the server is sending the body.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(client.Send("and a little more, after the request"));
  Received rest = client.ReadUntilClose(20s);
  got += rest.data;
  EXPECT_TRUE(rest.closed && !rest.reset) << "closed " << rest.closed << ", reset " << rest.reset;
  const std::size_t head = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(got.size() - head, kBody);
  EXPECT_EQ(got.find_first_not_of('a', head), std::string::npos);
}

}  // namespace
