// Exact answers of the running binary over raw loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "support/agent.hpp"
#include "support/agentsuite.hpp"
#include "support/http.hpp"
#include "support/logtext.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Agent;
using testsupport::Connect;
using testsupport::Exchange;
using testsupport::MaskDate;
using testsupport::Messages;
using testsupport::ReadAnswer;
using testsupport::SendAll;

// Runs the agent binary with a chosen environment, sends it raw bytes over loopback TCP, and
// compares its answers and log lines with the expected text. Tests that look at answers alone
// share one agent, started once for the suite and reached through port_. Tests that read the log,
// raise the log level or limit descriptors start their own with StartAgent and copy gPort straight
// afterwards, because the next start overwrites it. Varying parts, such as the date and the heap
// figure, are masked before an exact comparison.
constexpr const char* kGet = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

class Serving : public testsupport::AgentSuite<Serving> {
 public:
  static testsupport::AgentOptions Options(int port) {
    return {.env = {{"PORT", std::to_string(port)},
                    {"CORS_ORIGINS", "*"},
                    {"CORS_METHODS", "GET, OPTIONS"},
                    {"CORS_HEADERS", "Content-Type"}}};
  }

 protected:
  // An agent of the test's own on a free `port`: the shared one's settings
  // with `env` over them. The test asserts that it Serves.
  static std::unique_ptr<Agent> StartAgent(int& port, std::map<std::string, std::string> env = {},
                                           std::optional<int> maxFiles = std::nullopt) {
    port = testsupport::FreePort();
    testsupport::AgentOptions options = Options(port);
    for (auto& [name, value] : env) options.env[name] = value;
    options.maxFiles = maxFiles;
    return std::make_unique<Agent>(std::move(options));
  }
};

std::string hostName() {
  utsname u;
  uname(&u);
  return u.nodename;
}

// The architecture the agent was built for, which is this test's too (the
// cross builds run both under qemu-user on an amd64 machine).
#if defined(__x86_64__)
constexpr const char* kTargetArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kTargetArch = "arm64";
#elif defined(__arm__)
constexpr const char* kTargetArch = "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kTargetArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kTargetArch = "s390x";
#else
#error "name the report's Arch for this architecture"
#endif

// The report with its heap figure (which varies) replaced by "*".
std::string maskMemory(std::string answer) {
  // Digits alone are masked, so a figure in another form or unit stays as it is and fails the
  // comparison.
  static const std::regex mem("\"Memory\":\"[0-9]+ MB\"");
  return std::regex_replace(answer, mem, "\"Memory\":\"* MB\"");
}

TEST_F(Serving, HealthReportIsTheCompleteExampleAnswer) {
  std::string answer = Exchange(port(), kGet);
  std::size_t bodyAt = answer.find("\r\n\r\n") + 4;
  std::string body = answer.substr(bodyAt);
  std::string expectedBody =
      maskMemory("{\"Hostname\":\"" + hostName() + "\",\"OS\":\"linux\",\"Arch\":\"" + kTargetArch +
                 "\",\"CPU\":\"" + std::to_string(std::thread::hardware_concurrency()) +
                 "\",\"Memory\":\"0 MB\"}\n");
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  expectedBody = std::regex_replace(expectedBody, std::regex("\"CPU\":\"[0-9]+\""),
                                    "\"CPU\":\"" + std::to_string(CPU_COUNT(&set)) + "\"");
  EXPECT_EQ(maskMemory(MaskDate(answer)),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Date: *\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "\r\n" +
                expectedBody);
  std::regex imfDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(answer, imfDate)) << answer;
}

TEST_F(Serving, RouterAndServerAnswersAreExact) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n\r\n"
       "404 page not found\n"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\n\r\n"},
      {"GET //health?a=b HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /health?a=b\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"OPTIONS /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
       "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Origin: *\r\n"
       "Date: *\r\nContent-Length: 0\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MaskDate(Exchange(port(), c.request)), c.answer) << c.request;
}

TEST_F(Serving, OptionsStarWritesNoLogLine) {
  int port = 0;
  auto agent = StartAgent(port);
  ASSERT_TRUE(testsupport::Serves(*agent, port));
  std::size_t before = Messages(agent->Stderr()).size();
  Exchange(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  Exchange(port, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  Exchange(port, kGet);  // three lines, written before its answer
  auto msgs = Messages(agent->Stderr());
  ASSERT_EQ(msgs.size(), before + 3);
  EXPECT_EQ(msgs[before].rfind("Info: Assigned UUID to request! (", 0), 0u);
}

// The agent's server has the documented limit; the server's tests hold the
// cases at and just past it.
TEST_F(Serving, HeadSizeLimit) {
  std::string under = Exchange(port(), testsupport::RequestWithHeadOf(1'048'576, "/health"));
  EXPECT_EQ(under.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  int fd = Connect(port());
  SendAll(fd, testsupport::RequestWithHeadOf(1'048'576 + 4'096 + 64, "/health"));
  std::string over = ReadAnswer(fd);
  EXPECT_EQ(over.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
      << over.substr(0, 200);
  EXPECT_TRUE(testsupport::PeerClosed(fd, 5s));
  close(fd);
}

TEST_F(Serving, Http10KeepsTheConnectionOnlyWhenAsked) {
  int fd = Connect(port());
  SendAll(fd, "GET /health HTTP/1.0\r\n\r\n");
  std::string plain = ReadAnswer(fd);
  EXPECT_EQ(plain.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(plain.find("Connection:"), std::string::npos);
  EXPECT_TRUE(testsupport::PeerClosed(fd, 2s));
  close(fd);

  fd = Connect(port());
  SendAll(fd, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string kept = ReadAnswer(fd);
  EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
  SendAll(fd, "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(fd).rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  close(fd);

  fd = Connect(port());
  SendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string closing = ReadAnswer(fd);
  EXPECT_NE(closing.find("\r\nConnection: close\r\n"), std::string::npos) << closing;
  EXPECT_TRUE(testsupport::PeerClosed(fd, 2s));
  close(fd);
}

TEST_F(Serving, PeerAddressesInTheRequestLine) {
  int port = 0;
  auto agent = StartAgent(port);
  ASSERT_TRUE(testsupport::Serves(*agent, port));
  for (bool v6 : {false, true}) {
    int fd = Connect(port, v6);
    ASSERT_GE(fd, 0) << (v6 ? "::1" : "127.0.0.1");
    SendAll(fd, kGet);
    ReadAnswer(fd);
    close(fd);
  }
  std::string err = agent->Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex("Info: GET /health HTTP/1.1 from 127\\.0\\.0\\.1:[0-9]+ \\(")))
      << err;
  EXPECT_TRUE(
      std::regex_search(err, std::regex("Info: GET /health HTTP/1.1 from \\[::1\\]:[0-9]+ \\(")))
      << err;
}

TEST_F(Serving, ConcurrentConnectionsLogWholeLinesWithDistinctIdentifiers) {
  int port = 0;
  auto agent = StartAgent(port);
  ASSERT_TRUE(testsupport::Serves(*agent, port));
  constexpr int kClients = 16, kRequests = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      int fd = Connect(port);
      for (int i = 0; i < kRequests; ++i) {
        SendAll(fd, kGet);
        if (ReadAnswer(fd).rfind("HTTP/1.1 200 OK", 0) == 0) ++ok;
      }
      close(fd);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
  auto msgs = Messages(agent->Stderr());
  std::set<std::string> ids;
  std::regex line(
      R"(^Info: (Assigned UUID to request!|CORS check called\.\.\.|GET /health HTTP/1\.1 from 127\.0\.0\.1:[0-9]+) \(([0-9a-f-]{36})\)$)");
  int requestLines = 0;
  for (std::size_t i = 3; i < msgs.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msgs[i], m, line)) << msgs[i];
    if (m[1].str().rfind("Assigned", 0) == 0) ids.insert(m[2]);
    if (m[1].str().rfind("GET", 0) == 0) ++requestLines;
  }
  EXPECT_EQ(requestLines, kClients * kRequests);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kRequests));
}

TEST_F(Serving, AcceptErrorsBackOffAndServiceResumes) {
  int port = 0;
  auto agent = StartAgent(port, {{"LOG_LEVEL", "Warn"}}, 32);
  ASSERT_TRUE(testsupport::Serves(*agent, port));
  // The inventory needs a descriptor of its own: let it finish first.
  ASSERT_TRUE(agent->WaitForInventory()) << agent->Stderr();
  // One request before the descriptors run out. The sanitizer build checks
  // the dynamic type of each polymorphic object the first time through a
  // pipe of its own; without a descriptor that check fails falsely ("invalid
  // vptr") on the first request parser, and the agent stops.
  ASSERT_EQ(Exchange(port, kGet).rfind("HTTP/1.1 200 OK", 0), 0u) << agent->Stderr();
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = Connect(port, false, 2s);
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_TRUE(agent->WaitForStderr("http: Accept error: ", 5s)) << agent->Stderr();
  EXPECT_TRUE(agent->WaitForStderr("; retrying in 5ms", 1s));
  std::string err = agent->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )([^ :]+):\d+: http: Accept error: )")));
  EXPECT_NE(m[2].str(), "log.cpp");  // the server's own position, no level word
  for (int fd : held) close(fd);
  bool resumed = false;
  for (int i = 0; i < 200 && !resumed; ++i) {
    resumed = Exchange(port, kGet).rfind("HTTP/1.1 200 OK", 0) == 0;
    if (!resumed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(resumed) << agent->Stderr();
  EXPECT_TRUE(agent->Running()) << agent->Stderr();
}

}  // namespace
