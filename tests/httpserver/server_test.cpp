// The server over loopback sockets: exact answers, connection handling,
// clients that misbehave, the listener and the accept back-off.
#include "httpserver/httpserver.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "cases.hpp"
#include "httpserver/detail/listener.hpp"
#include "httpserver/session.hpp"
#include "linewriter/linewriter.hpp"
#include "support/child.hpp"
#include "support/failuretext.hpp"
#include "support/logtext.hpp"

namespace {

using namespace httpserver_test;
using testsupport::FailureText;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listening = httpserver::Server::Listen(":0", handler_);
    ASSERT_TRUE(listening) << listening.failure().text;
    server_ = std::move(*listening);
    server_->Start(2);
  }

  Client Connect(int family = AF_INET) {
    Client c = Client::Connect(server_->Port(), family);
    EXPECT_TRUE(c.valid());
    return c;
  }

  // The answer to `request` on a new connection.
  std::string Ask(const std::string& request) {
    Client c = Connect();
    c.Send(request);
    return MaskDate(c.ReadAnswer(request.rfind("HEAD", 0) == 0));
  }

  TestHandler handler_;
  std::unique_ptr<httpserver::Server> server_;
};

// Serving is a server of `handler` on a port of the system's choice, on
// `threads` threads; null (and the test failed) when it cannot listen.
std::unique_ptr<httpserver::Server> Serving(httpmsg::HandlerRef handler, unsigned threads) {
  auto listening = httpserver::Server::Listen(":0", handler);
  EXPECT_TRUE(listening) << listening.failure().text;
  if (!listening) return nullptr;
  (*listening)->Start(threads);
  return std::move(*listening);
}

const std::string kTextType = "Content-Type: text/plain; charset=utf-8\r\n";

TEST_F(ServerTest, Answers) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // Date masked
    bool closes;         // the connection ends after the answer
  };
  const std::string a2048(2048, 'a'), a2049(2049, 'a'), a3000(3000, 'a');
  const std::string date = "Date: *\r\n";
  const Case cases[] = {
      {"body with length and sniffed type", Get("/hello"),
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 12\r\n" + kTextType + "\r\nhello world\n",
       false},
      {"sniffed HTML", Get("/html"),
       "HTTP/1.1 200 OK\r\n" + date +
           "Content-Length: 28\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><body>hi</body></html>",
       false},
      {"handler fields sorted and cleaned, framing fields its own", Get("/headers"),
       "HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\nX-Alpha: a  b\r\nX-Empty: \r\n"
       "X-Long: 0123456 89abcdef  0123456789abcde\r\nX-Zeta: z\r\n" +
           date + "Content-Length: 2\r\n" + kTextType + "\r\n{}",
       false},
      {"handler's type, not sniffed", Get("/typed"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + date +
           "Content-Length: 2\r\n\r\n{}",
       false},
      {"status without a write", Get("/status"),
       "HTTP/1.1 405 Method Not Allowed\r\n" + date + "Content-Length: 0\r\n\r\n", false},
      {"nothing written", Get("/empty"), "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       false},
      {"no body for 204", Get("/nocontent"), "HTTP/1.1 204 No Content\r\n" + date + "\r\n", false},
      {"fields set after the status do not count", Get("/late"),
       "HTTP/1.1 201 Created\r\n" + date + "Content-Length: 1\r\n" + kTextType + "\r\nx", false},
      {"HEAD with a body", "HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 12\r\n" + kTextType + "\r\n", false},
      {"HEAD without a body", "HEAD /empty HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + date + "\r\n", false},
      {"HEAD with a long body", "HEAD /big?n=3000 HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + date + kTextType + "\r\n", false},
      {"2048 bytes: length", Get("/big?n=2048"),
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 2048\r\n" + kTextType + "\r\n" + a2048,
       false},
      {"2049 bytes: chunked", Get("/big?n=2049"),
       "HTTP/1.1 200 OK\r\n" + date + kTextType + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
           a2049 + "\r\n0\r\n\r\n",
       false},
      {"long body to HTTP/1.0: delimited by closing",
       "GET /big?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + date + kTextType + "\r\n" + a3000, true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 12\r\n" + kTextType + "\r\nhello world\n",
       true},
      {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 12\r\n" + kTextType +
           "Connection: keep-alive\r\n\r\nhello world\n",
       false},
      {"Connection: close", Get("/hello", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 12\r\n" + kTextType +
           "Connection: close\r\n\r\nhello world\n",
       true},
      {"the handler closes", Get("/close"),
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 4\r\n" + kTextType +
           "Connection: close\r\n\r\nbye\n",
       true},
  };
  for (const Case& c : cases) {
    Client client = Connect();
    ASSERT_TRUE(client.Send(c.request));
    bool noBody = c.request.rfind("HEAD", 0) == 0;
    if (c.closes) {
      Received r = client.ReadUntilClose();
      EXPECT_EQ(MaskDate(r.data), c.answer) << c.name;
      EXPECT_TRUE(r.closed) << c.name;
    } else {
      EXPECT_EQ(MaskDate(client.ReadAnswer(noBody)), c.answer) << c.name;
      // The connection carries the next request.
      ASSERT_TRUE(client.Send(Get("/hello")));
      EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.name;
    }
  }
  auto targets = handler_.Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "*"), 0);  // the server answers OPTIONS *
}

// The session holds the answer to every malformed request; through a
// socket, a few of each kind show that the answer goes out whole and the
// connection ends in order, not with a reset, also with request bytes still
// unread behind it.
TEST_F(ServerTest, MalformedRequestsGetOneAnswerAndTheConnectionEnds) {
  const std::vector<BadCase> cases = SocketBadCases();
  ASSERT_EQ(cases.size(), std::size(kSocketBadCaseNames)) << "a name that no case has";
  for (const BadCase& c : cases) {
    Client client = Connect();
    ASSERT_TRUE(client.Send(c.request + kSmuggled));
    Received r = client.ReadUntilClose();
    EXPECT_EQ(MaskDate(r.data), ExpectedFor(c)) << c.name;
    EXPECT_TRUE(r.closed && !r.reset) << c.name;
  }
  EXPECT_EQ(handler_.calls, 0);
}

TEST_F(ServerTest, HeadSizeLimit) {
  for (const HeadSizeCase& c : HeadSizeCases(httpserver::kMaxHeadBytes)) {
    SCOPED_TRACE(c.name);
    if (c.answered) {
      EXPECT_EQ(Ask(c.request).substr(0, 17), "HTTP/1.1 200 OK\r\n");
      continue;
    }
    Client client = Connect();
    ASSERT_TRUE(client.Send(c.request));
    Received r = client.ReadUntilClose();
    EXPECT_EQ(MaskDate(r.data), ErrorAnswer(431, "Request Header Fields Too Large"));
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(handler_.calls, 1);
}

TEST_F(ServerTest, PersistentConnectionCarriesRequestsInOrder) {
  Client c = Connect();
  for (int i = 0; i < 3; ++i) {  // one after another
    ASSERT_TRUE(c.Send(Get("/e?i=" + std::to_string(i))));
    EXPECT_NE(c.ReadAnswer().find("target=/e?i=" + std::to_string(i) + "\n"), std::string::npos);
  }
  std::string batch;  // pipelined, more than one flush of answers
  for (int i = 0; i < 200; ++i) batch += Get("/big?n=1000&i=" + std::to_string(i));
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 200; ++i) {
    std::string a = c.ReadAnswer();
    ASSERT_EQ(a.substr(0, 17), "HTTP/1.1 200 OK\r\n") << i;
  }
  auto targets = handler_.Targets();
  ASSERT_EQ(targets.size(), 203u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(targets[3 + i], "/big?n=1000&i=" + std::to_string(i));
}

// The first read of a connection waits for an event: that of its
// registration when the request came with the connection, a later one when
// the request comes after the server has taken the connection.
TEST_F(ServerTest, FirstRequestIsAnsweredWhenItComesWithTheConnectionOrLater) {
  for (auto delay : {0ms, 200ms}) {
    Client c = Connect();
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(c.Send(Get("/hello")));
    EXPECT_EQ(c.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n") << delay.count() << " ms";
  }
}

TEST_F(ServerTest, IdleConnectionStaysOpen) {
  Client c = Connect();
  ASSERT_TRUE(c.Send(Get("/hello")));
  EXPECT_EQ(c.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(c.PeerClosed(1500ms));
  ASSERT_TRUE(c.Send(Get("/hello")));
  EXPECT_EQ(c.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Dropped, and the connection goes on; or too long, answered, and closed in
// order (not reset) once the client stops sending, with the request after it
// not answered; a client that waits for "100 Continue" is answered at once.
TEST_F(ServerTest, UnreadBodies) {
  for (const DiscardCase& c : DiscardCases(httpserver::kMaxDiscardBytes)) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    if (c.expectsContinue) {
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_NE(client.ReadAnswer().find("Connection: close\r\n"), std::string::npos);
      ASSERT_TRUE(client.Send("0123456789"));
      EXPECT_TRUE(client.PeerClosed());
      continue;
    }
    ASSERT_TRUE(client.Send(c.request + kSecond));
    if (c.kept) {
      EXPECT_EQ(MaskDate(client.ReadAnswer()).find("Connection"), std::string::npos);
      EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
      continue;
    }
    Received r = client.ReadUntilClose();
    EXPECT_EQ(r.data.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(r.data.find("HTTP/1.1 200", 1), std::string::npos);
    EXPECT_TRUE(r.closed && !r.reset);
  }
  std::size_t kept = 0;
  for (const DiscardCase& c : DiscardCases(httpserver::kMaxDiscardBytes)) kept += c.kept;
  auto targets = handler_.Targets();
  EXPECT_EQ(static_cast<std::size_t>(std::count(targets.begin(), targets.end(), "/second")), kept);
}

TEST_F(ServerTest, PeerAddressForms) {
  Client v4 = Connect(AF_INET);
  ASSERT_TRUE(v4.Send(Get("/echo")));
  EXPECT_NE(v4.ReadAnswer().find("\nremote=127.0.0.1:" + std::to_string(v4.LocalPort()) + "\n"),
            std::string::npos);
  Client v6 = Client::Connect(server_->Port(), AF_INET6);
  if (!v6.valid()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send(Get("/echo")));
  EXPECT_NE(v6.ReadAnswer().find("\nremote=[::1]:" + std::to_string(v6.LocalPort()) + "\n"),
            std::string::npos);
}

// The body of the answer to `target` on `c`: the serving thread's id for
// /thread and /busy; empty when no answer came.
std::string AnswerBody(Client& c, const std::string& target) {
  if (!c.Send(Get(target))) return "";
  std::string answer = c.ReadAnswer();
  const std::size_t at = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return "";
  return answer.substr(at + 4);
}

// The serving threads that answered `clients` asking for `target` as
// fast as they are answered, until answers came from two threads or each
// asked `times`; empty when an answer failed.
std::set<std::string> AskAtOnce(std::vector<Client>& clients, const std::string& target,
                                int times) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::atomic<bool> two{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (Client& c : clients) {
    threads.emplace_back([&, client = &c] {
      for (int i = 0; i < times && !two.load() && !failed.load(); ++i) {
        const std::string id = AnswerBody(*client, target);
        if (id.empty()) {
          failed = true;
          return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(id);
        if (seen.size() >= 2) two = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? std::set<std::string>{} : seen;
}

// Whether the connections, each asking once every few milliseconds, came
// to be answered by one thread within `rounds` rounds.
bool GatherOnOneThread(std::vector<Client>& clients, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::set<std::string> ids;
    for (Client& c : clients) {
      const std::string id = AnswerBody(c, "/thread");
      if (id.empty()) return false;
      ids.insert(id);
    }
    if (ids.size() == 1) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Connections that ask now and then end up on one thread, whichever thread
// accepted them; once that thread has no time left, some of them go on to
// the other, and they gather again when the load is light once more. Each
// keeps its requests in order and answered as it moves.
TEST_F(ServerTest, ConnectionsGatherWhileLightAndSpreadWhenFull) {
  constexpr int kClients = 8;
  std::vector<Client> open;
  for (int i = 0; i < kClients; ++i) open.push_back(Connect());
  ASSERT_TRUE(GatherOnOneThread(open, 1000)) << "the connections stayed on two threads";
  const std::set<std::string> full = AskAtOnce(open, "/busy?us=2000", 3000);
  ASSERT_FALSE(full.empty()) << "an answer failed under load";
  EXPECT_EQ(full.size(), 2u) << "a full thread kept every connection";
  EXPECT_TRUE(GatherOnOneThread(open, 1000)) << "the connections stayed apart";
}

TEST_F(ServerTest, ConcurrentConnections) {
  std::vector<Client> idle;  // open throughout, never a request
  for (int i = 0; i < 100; ++i) {
    Client c = Client::Connect(server_->Port(), i % 2 ? AF_INET6 : AF_INET);
    idle.push_back(c.valid() ? std::move(c) : Connect(AF_INET));  // IPv6 where the host has it
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        Client c = Client::Connect(server_->Port());
        for (int i = 0; i < 10; ++i) {
          std::string target =
              "/e?t=" + std::to_string(t) + "&k=" + std::to_string(k) + "&i=" + std::to_string(i);
          if (!c.Send(Get(target))) return;
          if (c.ReadAnswer().find("target=" + target + "\n") != std::string::npos) ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8 * 4 * 10);
  for (Client& c : idle) {
    EXPECT_FALSE(c.PeerClosed(0ms));
    ASSERT_TRUE(c.Send(Get("/hello")));
    EXPECT_EQ(c.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
}

// While clients connect as fast as the server takes them, the queue of the
// listening socket never empties: a connection taken earlier must still get
// its answer then, not only once the flood stalls. It does stall once the
// listening socket's backlog (4096) is full: so the flood must not have got
// that many connections in while the request waited.
TEST(ServerFlood, RequestsAreServedWhileConnectionsKeepArriving) {
  TestHandler handler;
  std::unique_ptr<httpserver::Server> server = Serving(handler, 1);
  ASSERT_TRUE(server);
  Client victim = Client::Connect(server->Port());
  ASSERT_TRUE(victim.Send(Get("/hello")));
  ASSERT_EQ(victim.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");  // taken, and idle

  std::atomic<bool> stop{false};
  std::atomic<long> connects{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + 20s;
      for (int i = 0; i < 50000 && !stop && std::chrono::steady_clock::now() < until; ++i) {
        Client c = Client::Connect(server->Port());
        ++connects;
        c.Send(Get("/hello"));
        c.Abort();  // a reset leaves no TIME_WAIT behind to use up the ports
      }
    });
  }
  for (int i = 0; i < 5000 && handler.calls < 500; ++i) std::this_thread::sleep_for(1ms);
  const long before = connects;
  ASSERT_TRUE(victim.Send(Get("/hello")));
  std::string answer = victim.ReadAnswer(false, 30s);
  const long meanwhile = connects - before;
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_LT(meanwhile, 4096) << "answered only once the flood had filled the backlog";
}

TEST_F(ServerTest, VanishingClientsDisturbNoOne) {
  Client steady = Connect();
  for (int round = 0; round < 20; ++round) {
    {  // mid-head
      Client c = Connect();
      c.Send("GET /hello HTTP/1.1\r\nHo");
    }
    {  // mid-body
      Client c = Connect();
      c.Send("POST /x HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n0123456789");
    }
    {  // mid-answer, with a reset
      Client c = Connect();
      c.Send(Get("/big?n=4000000"));
      if (round % 2) c.ReadAnswer(false, 1ms);
      c.Abort();
    }
    {  // answers in flight that are never read
      Client c = Connect();
      std::string batch;
      for (int i = 0; i < 50; ++i) batch += Get("/big?n=100000");
      c.Send(batch);
    }
    ASSERT_TRUE(steady.Send(Get("/hello"))) << round;
    ASSERT_EQ(
        MaskDate(steady.ReadAnswer()),
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 12\r\n" + kTextType + "\r\nhello world\n")
        << round;
  }
  EXPECT_EQ(Ask(Get("/hello")).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// A client that sends its requests and then its FIN is answered in full,
// and the server closes its side in order once the last answer is out.
TEST_F(ServerTest, HalfClosedClientsGetTheirAnswers) {
  Client c = Connect();
  ASSERT_TRUE(c.Send(Get("/hello") + Get("/big?n=100000") + Get("/hello")));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  Received r = c.ReadUntilClose();
  EXPECT_TRUE(r.closed && !r.reset);
  const std::string hello =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 12\r\n" + kTextType + "\r\nhello world\n";
  const std::string big = "HTTP/1.1 200 OK\r\nDate: *\r\n" + kTextType +
                          "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + std::string(100000, 'a') +
                          "\r\n0\r\n\r\n";
  EXPECT_EQ(MaskDate(r.data), hello + big + hello);
}

// The listening socket of `port` among this process's descriptors.
int ListeningFd(unsigned short port) {
  DIR* d = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening &&
        ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port) == port) {
      found = fd;
    }
  }
  if (d) closedir(d);
  return found;
}

TEST_F(ServerTest, WaitGivesTheFailureThatEndsAccepting) {
  int fd = ListeningFd(server_->Port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept fails from now on, for good
  std::string text = server_->Wait();
  EXPECT_EQ(text, "accept tcp :0: invalid argument");
}

TEST(ListenTest, Failures) {
  TestHandler handler;
  auto first = httpserver::Server::Listen(":0", handler);
  ASSERT_TRUE(first) << first.failure().text;
  std::string port = std::to_string((*first)->Port());
  auto taken = httpserver::Server::Listen(":" + port, handler);
  EXPECT_FALSE(taken);
  EXPECT_EQ(FailureText(taken), "listen tcp :" + port + ": bind: address already in use");
  auto unknown = httpserver::Server::Listen(":no-such-service", handler);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(FailureText(unknown), "listen tcp: lookup tcp/no-such-service: unknown port");
  auto blank = httpserver::Server::Listen(":80 80", handler);
  EXPECT_FALSE(blank);
  EXPECT_EQ(FailureText(blank), "listen tcp: lookup tcp/80 80: unknown port");
  auto tooHigh = httpserver::Server::Listen(":65536", handler);
  EXPECT_FALSE(tooHigh);
  EXPECT_EQ(FailureText(tooHigh), "listen tcp: address :65536: invalid port");
}

// Every thread that Start makes serves, and a second Start makes none.
TEST(ListenTest, EveryThreadServesAndStartIsOnce) {
  TestHandler handler;
  std::unique_ptr<httpserver::Server> server = Serving(handler, 3);
  ASSERT_TRUE(server);
  server->Start(3);  // makes no more threads
  // Each connection keeps a thread busy while the next one comes, so each
  // is accepted by a thread that is still free; a fourth would find none.
  std::vector<Client> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Client::Connect(server->Port()));
    ASSERT_TRUE(open.back().Send(Get("/busy?us=600000")));
    std::this_thread::sleep_for(100ms);
  }
  std::set<std::string> ids;
  for (Client& c : open) {
    std::string answer = c.ReadAnswer();
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    ids.insert(answer.substr(answer.find("\r\n\r\n") + 4));
  }
  EXPECT_EQ(ids.size(), 3u);
}

// The port that `address` names, or nothing when it names none.
std::optional<unsigned short> portOf(std::string_view address) {
  auto port = httpserver::resolvePort(address);
  return port ? std::optional<unsigned short>(*port) : std::nullopt;
}

TEST(ListenTest, PortTexts) {
  EXPECT_EQ(portOf(":8080"), 8080);
  EXPECT_EQ(portOf(":0"), 0);
  EXPECT_EQ(portOf(":65535"), 65535);
  servent* http = getservbyname("http", "tcp");
  if (http) {
    EXPECT_EQ(portOf(":http"), 80);
  }
  EXPECT_FALSE(portOf(":-1"));
  EXPECT_FALSE(portOf("8080"));
}

TEST(ListenTest, PauseTexts) {
  using std::chrono::milliseconds;
  EXPECT_EQ(httpserver::pauseText(milliseconds(5)), "5ms");
  EXPECT_EQ(httpserver::pauseText(milliseconds(640)), "640ms");
  EXPECT_EQ(httpserver::pauseText(milliseconds(1000)), "1s");
}

// With no descriptor left, accepting fails; the server writes a line per
// failure with a doubling pause, serves the waiting client once descriptors
// are back, and starts again at 5ms on the next shortage.
TEST(AcceptBackoffTest, LinesAndRecovery) {
  testsupport::ChildResult child = testsupport::RunInChild(
      [] {
        linewriter::SetFlags(linewriter::kStandardFlags | linewriter::kShortFile);
        TestHandler handler;
        auto listening = httpserver::Server::Listen(":0", handler);
        if (!listening) _exit(2);
        std::unique_ptr<httpserver::Server>& server = *listening;
        server->Start(1);
        // Each exchange ends with the server's close, so that no descriptor
        // of the server comes free while the next one is starved.
        const std::string request = Get("/hello", "Connection: close\r\n");
        {  // served once before starving: sanitizer runtimes need descriptors of their own
          Client warm = Client::Connect(server->Port());
          warm.Send(request);
          warm.ReadUntilClose();
        }
        rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        auto starve = [&] {
          int lowest = ::dup(0);  // the lowest free descriptor
          ::close(lowest);
          rlimit low = saved;
          low.rlim_cur = static_cast<rlim_t>(lowest);
          setrlimit(RLIMIT_NOFILE, &low);
        };
        auto serveOne = [&](int fd, std::chrono::milliseconds starved) {
          starve();
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(server->Port());
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
          std::this_thread::sleep_for(starved);
          setrlimit(RLIMIT_NOFILE, &saved);
          Client c(fd);
          c.Send(request);
          std::string answer = c.ReadUntilClose().data;
          std::string line = answer.substr(0, 15) + "\n";
          if (::write(2, line.data(), line.size()) < 0) _exit(4);
        };
        int first = ::socket(AF_INET, SOCK_STREAM, 0);
        int second = ::socket(AF_INET, SOCK_STREAM, 0);
        serveOne(first, 2500ms);
        serveOne(second, 30ms);
      },
      {}, std::chrono::seconds(30));
  ASSERT_TRUE(child.exited) << child.stderrText;
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  std::vector<std::string> lines = testsupport::SplitLines(child.stderrText);
  std::vector<std::string> messages = testsupport::Messages(child.stderrText);
  const std::string lead = "http: Accept error: Too many open files; retrying in ";
  const std::vector<std::string> pauses = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(messages.size(), pauses.size() + 3) << child.stderrText;
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(messages[i], lead + pauses[i]) << child.stderrText;
    EXPECT_EQ(testsupport::PositionOf(lines[i]).substr(0, 11), "server.cpp:");
  }
  auto served = std::find(messages.begin(), messages.end(), "HTTP/1.1 200 OK");
  ASSERT_NE(served, messages.end()) << child.stderrText;
  for (auto it = messages.begin() + static_cast<long>(pauses.size()); it != served; ++it) {
    EXPECT_EQ(*it, lead + "1s");
  }
  ASSERT_NE(served + 1, messages.end());
  EXPECT_EQ(served[1], lead + "5ms") << child.stderrText;
  EXPECT_EQ(messages.back(), "HTTP/1.1 200 OK") << child.stderrText;
}

}  // namespace
