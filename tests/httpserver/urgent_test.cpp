// Urgent data (MSG_OOB) in or around a request. The server takes an urgent
// byte as an ordinary byte of the stream, where the client put it, so each
// request is judged on the bytes that were sent. A read stops short at the
// urgent mark with the rest of the stream behind it: no connection may wait
// for an edge that has already come.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "handler.hpp"
#include "httpserver/httpserver.hpp"

namespace {

using namespace httpserver_test;

struct UrgentCase {
  const char* name;
  std::string before;  // sent as it is
  char urgent;         // then this byte, as urgent data
  std::string after;   // then this
  // The status lines of the answers, in order; a 400 ends the connection.
  std::vector<std::string> answers;
};

const std::string kOk = "HTTP/1.1 200 OK";
const std::string kBad = "HTTP/1.1 400 Bad Request";

std::vector<UrgentCase> urgentCases() {
  const std::string get = Get("/hello");
  return {
      {"the head's first byte", "", 'G', get.substr(1), {kOk}},
      {"inside the request line", "GET /he", 'l', "lo HTTP/1.1\r\nHost: test\r\n\r\n", {kOk}},
      {"inside a field name", "GET /hello HTTP/1.1\r\nHo", 's', "t: test\r\n\r\n", {kOk}},
      {"the head's last byte", get.substr(0, get.size() - 1), '\n', "", {kOk}},
      {"after a head, the next one's first byte", get, 'G', get.substr(1), {kOk, kOk}},
      {"after a head, then a second head", get + get, 'G', get.substr(1), {kOk, kOk, kOk}},
      {"a blank that breaks the request line",
       "GET /he",
       ' ',
       "llo HTTP/1.1\r\nHost: test\r\n\r\n",
       {kBad}},
      {"a control byte in a field value",
       "GET /hello HTTP/1.1\r\nHost: test\r\nX-A: a",
       '\x01',
       "b\r\n\r\n",
       {kBad}},
      {"after a head, a byte no request starts with", get, '\x01', get, {kOk, kBad}},
  };
}

// Each case on many connections at once. The first part is held back for
// the urgent byte (MSG_MORE), so that the two arrive in one segment and the
// server's read of it stops at the mark; the last part follows at once, and
// is mostly queued behind them by the time the server reads.
TEST(UrgentData, EveryConnectionIsAnsweredAsItsBytesSay) {
  TestHandler handler;
  auto listening = httpserver::Server::Listen(":0", handler);
  ASSERT_TRUE(listening) << listening.failure().text;
  std::unique_ptr<httpserver::Server> server = std::move(*listening);
  server->Start(2);
  constexpr int kConnections = 25;
  for (const UrgentCase& c : urgentCases()) {
    std::vector<Client> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(Client::Connect(server->Port()));
      ASSERT_TRUE(clients.back().valid()) << c.name;
      const int one = 1;
      ::setsockopt(clients.back().fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    for (Client& client : clients) {
      if (!c.before.empty()) {
        ASSERT_EQ(::send(client.fd(), c.before.data(), c.before.size(), MSG_MORE | MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.before.size()))
            << c.name;
      }
      ASSERT_EQ(::send(client.fd(), &c.urgent, 1, MSG_OOB | MSG_NOSIGNAL), 1) << c.name;
      if (!c.after.empty()) {
        ASSERT_TRUE(client.Send(c.after)) << c.name;
      }
    }
    for (int i = 0; i < kConnections; ++i) {
      Client& client = clients[static_cast<std::size_t>(i)];
      for (std::size_t a = 0; a < c.answers.size(); ++a) {
        const std::string answer = client.ReadAnswer(false, 5s);
        ASSERT_EQ(answer.substr(0, answer.find("\r\n")), c.answers[a])
            << c.name << ": connection " << i << ", answer " << a;
        if (c.answers[a] == kOk) {
          EXPECT_NE(answer.find("\r\n\r\nhello world\n"), std::string::npos) << c.name;
        }
      }
      if (c.answers.back() == kBad) {
        EXPECT_TRUE(client.PeerClosed(5s)) << c.name << ": connection " << i;
      } else {
        // The connection goes on serving after the urgent byte.
        ASSERT_TRUE(client.Send(Get("/hello"))) << c.name;
        const std::string next = client.ReadAnswer(false, 5s);
        EXPECT_EQ(next.substr(0, kOk.size()), kOk) << c.name << ": connection " << i;
      }
    }
  }
}

}  // namespace
