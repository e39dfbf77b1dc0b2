// Hostile and careless clients against the running binary, at the scale and
// with the limits of the process as shipped: floods, slow and idle clients,
// bytes meant for its log. What each malformed request is answered lies with
// the server's own tests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dockerclient/fake_docker.hpp"
#include "support/agent.hpp"
#include "support/agentsuite.hpp"
#include "support/http.hpp"
#include "support/logtext.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Agent;
using testsupport::Connect;
using testsupport::Exchange;
using testsupport::ReadAnswer;
using testsupport::SendAll;

constexpr const char* kGet = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

class Hostile : public testsupport::AgentSuite<Hostile> {
 public:
  static testsupport::AgentOptions Options(int port) {
    return {.env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "Debug"}}};
  }
  // The inventory runs beside serving; the floods below should meet serving alone.
  static constexpr bool kAfterInventory = true;

 protected:
  static bool Healthy() { return Exchange(port(), kGet).rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }
};

TEST_F(Hostile, ManyHeadersAndLargeBodies) {
  std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 5000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  EXPECT_EQ(Exchange(port(), many).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // A body that no handler reads: up to 256 KiB is dropped and the connection
  // carries on; a far larger one ends the connection after the answer.
  for (auto [size, keeps] : {std::pair<std::size_t, bool>{200 * 1024, true}, {8u << 20, false}}) {
    int fd = Connect(port());
    std::string req =
        "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    SendAll(fd, req);
    std::thread body([&, size = size] { SendAll(fd, std::string(size, 'b')); });
    std::string answer = ReadAnswer(fd);
    body.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << size;
    SendAll(fd, kGet);
    std::string next = ReadAnswer(fd);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, keeps) << size << next.substr(0, 80);
    close(fd);
  }
}

TEST_F(Hostile, SlowClientsDoNotDelayOthers) {
  constexpr int kSlow = 1000;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Connect(port());
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  const std::string head = kGet;
  // One byte of the head a second on every slow connection, for a few seconds,
  // while a normal client is answered each time.
  for (std::size_t b = 0; b < 4; ++b) {
    for (int fd : slow) SendAll(fd, head.substr(b, 1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Healthy());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    std::this_thread::sleep_for(1s);
  }
  // They finish their request and are answered too.
  for (int fd : slow) SendAll(fd, head.substr(4));
  int answered = 0;
  for (int fd : slow) {
    answered += ReadAnswer(fd).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    close(fd);
  }
  EXPECT_EQ(answered, kSlow);
}

TEST_F(Hostile, PipelinedFloodIsAnsweredInFull) {
  constexpr int kRequests = 5000;
  int fd = Connect(port());
  std::string burst;
  for (int i = 0; i < kRequests; ++i)
    burst += (i % 2 ? kGet : "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::thread sender([&] { SendAll(fd, burst); });
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::string a = ReadAnswer(fd);
    ok += a.rfind(i % 2 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n", 0) == 0;
  }
  sender.join();
  close(fd);
  EXPECT_EQ(ok, kRequests);
}

TEST_F(Hostile, ControlBytesSentByClientsNeverReachTheLog) {
  for (std::string target : {"/health?\x1b[31mred", "/he\x7flth", "/health?a=\x01"}) {
    Exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  Exchange(port(), "GET /health HTTP/1.1\r\nHost: x\r\nUser-Agent: \x1b]0;x\x07\r\n\r\n");
  Exchange(port(), "GET /health?ok=%1b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string log = agent().Stderr();
  for (unsigned char c : log) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f))
        << "control byte " << int(c) << " in the log";
  }
  EXPECT_NE(log.find("GET /health?ok=%1b HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(Healthy());
}

TEST_F(Hostile, TenThousandIdleConnectionsWhileServing) {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 10'500 && lim.rlim_max >= 10'500) {
    lim.rlim_cur = 10'500;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur < 10'500)
    GTEST_SKIP() << "needs 10,500 open files, and this process may have only " << lim.rlim_max;
  std::vector<int> idle;
  for (int i = 0; i < 10'000; ++i) {
    int fd = Connect(port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      int fd = Connect(port());
      for (int i = 0; i < 500; ++i) {
        SendAll(fd, kGet);
        ok += ReadAnswer(fd).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
      }
      close(fd);
    });
  }
  for (auto& t : load) t.join();
  EXPECT_EQ(ok.load(), 2000) << "agent running: " << agent().Running() << "\n"
                             << agent().Stderr().substr(0, 2000);
  // The idle ones are still open and still served.
  int served = 0;
  for (std::size_t i = 0; i < idle.size(); i += 1000) {
    SendAll(idle[i], kGet);
    served += ReadAnswer(idle[i]).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }
  EXPECT_EQ(served, 10);
  for (int fd : idle) close(fd);
}

// A daemon that accepts and never answers holds the inventory, not the
// health endpoint.
TEST(HangingDaemon, HealthIsServedWhileTheInventoryWaits) {
  fakedocker::TempDir tmp;
  auto daemon = fakedocker::FakeServer::OnUnixSocket(
      tmp / "d.sock", [](const auto&) { return fakedocker::Hang(); });
  ASSERT_TRUE(daemon->ok());
  int port = testsupport::FreePort();
  Agent agent({.env = {{"PORT", std::to_string(port)}, {"DOCKER_HOST", daemon->Address()}}});
  ASSERT_TRUE(agent.WaitForPort(port));
  for (int i = 0; i < 400 && daemon->Requests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(daemon->Requests().empty());  // the inventory is waiting for its ping
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exchange(port, kGet).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(agent.Running());
}

}  // namespace
