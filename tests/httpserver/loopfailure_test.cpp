// A serving thread whose event loop fails: one line says so, its
// connections are closed rather than left with no one to serve them, and
// the other threads go on; once no thread serves, Wait gives the failure.
// The fault is made from outside the server's code (inprocess.hpp), in a
// child process whose standard error the test reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "handler.hpp"
#include "httpserver/httpserver.hpp"
#include "inprocess.hpp"
#include "linewriter/linewriter.hpp"
#include "support/child.hpp"
#include "support/logtext.hpp"

namespace {

using namespace httpserver_test;

// Ends the child with `code` and a line that says why.
[[noreturn]] void failChild(int code, const std::string& why) {
  const std::string line = "child: " + why + "\n";
  (void)!::write(2, line.data(), line.size());
  _exit(code);
}

// The body of an answer read whole, or "" when none came.
std::string bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

const std::string kLine = "http: a serving thread stopped: epoll_wait: Invalid argument; ";

// The child's server of `handler` on `threads` threads, its lines with the
// writer's file position; the child ends when it cannot listen.
std::unique_ptr<httpserver::Server> serveInChild(const TestHandler& handler, unsigned threads) {
  linewriter::SetFlags(linewriter::kStandardFlags | linewriter::kShortFile);
  auto listening = httpserver::Server::Listen(":0", handler);
  if (!listening) failChild(2, listening.failure().text);
  std::unique_ptr<httpserver::Server> server = std::move(*listening);
  server->Start(threads);
  return server;
}

// Two threads and a few connections, which a light load gathers on the
// first thread, whose loop then fails: every connection of that thread is
// closed, every connection that the other still holds is still served, and
// so are new ones.
TEST(LoopFailure, TheThreadsConnectionsCloseAndTheOthersServe) {
  testsupport::ChildResult child = testsupport::RunInChild(
      [] {
        TestHandler handler;
        std::unique_ptr<httpserver::Server> server = serveInChild(handler, 2);
        constexpr int kClients = 8;
        std::vector<Client> clients;
        std::vector<std::string> threadOf;
        std::map<std::string, int> perThread;
        for (int i = 0; i < kClients; ++i) {
          clients.push_back(Client::Connect(server->Port()));
          clients.back().Send(Get("/thread"));
          threadOf.push_back(bodyOf(clients.back().ReadAnswer(false, 5s)));
          if (threadOf.back().empty()) failChild(3, "no answer before the fault");
          ++perThread[threadOf.back()];
        }
        if (BreakAnEventLoop() < 0) failChild(5, "no event loop to break");
        // The first connection to close tells which thread stopped.
        std::string stopped;
        for (int round = 0; round < 500 && stopped.empty(); ++round) {
          for (int i = 0; i < kClients && stopped.empty(); ++i) {
            if (clients[static_cast<std::size_t>(i)].PeerClosed(10ms)) {
              stopped = threadOf[static_cast<std::size_t>(i)];
            }
          }
        }
        if (stopped.empty()) failChild(6, "no connection was closed");
        for (int i = 0; i < kClients; ++i) {
          Client& c = clients[static_cast<std::size_t>(i)];
          if (threadOf[static_cast<std::size_t>(i)] == stopped) {
            if (!c.PeerClosed(5s)) failChild(7, "a connection of the stopped thread stays open");
          } else {
            c.Send(Get("/thread"));
            if (bodyOf(c.ReadAnswer(false, 5s)) != threadOf[static_cast<std::size_t>(i)]) {
              failChild(8, "a connection of the other thread was not served");
            }
          }
        }
        for (int i = 0; i < kClients; ++i) {
          Client c = Client::Connect(server->Port());
          c.Send(Get("/thread"));
          const std::string by = bodyOf(c.ReadAnswer(false, 5s));
          if (by.empty() || by == stopped) failChild(9, "a new connection was not served");
        }
        server.reset();  // joins the stopped thread too, which has written its line
        const std::string line = "closed=" + std::to_string(perThread[stopped]) + "\n";
        (void)!::write(2, line.data(), line.size());
      },
      {}, std::chrono::seconds(60));
  ASSERT_TRUE(child.exited) << child.stderrText;
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  const std::vector<std::string> lines = testsupport::SplitLines(child.stderrText);
  const std::vector<std::string> messages = testsupport::Messages(child.stderrText);
  ASSERT_EQ(messages.size(), 2u) << child.stderrText;
  const std::string closed = messages[1].substr(messages[1].find('=') + 1);
  EXPECT_EQ(messages[0], kLine + closed + " connections closed") << child.stderrText;
  EXPECT_EQ(testsupport::PositionOf(lines[0]).substr(0, 11), "server.cpp:");
}

// The only thread's loop fails: its connections close, and Wait gives the
// failure, as when accepting fails for good.
TEST(LoopFailure, WithNoThreadLeftWaitGivesTheFailure) {
  testsupport::ChildResult child = testsupport::RunInChild(
      [] {
        TestHandler handler;
        std::unique_ptr<httpserver::Server> server = serveInChild(handler, 1);
        std::vector<Client> clients;
        for (int i = 0; i < 3; ++i) {
          clients.push_back(Client::Connect(server->Port()));
          clients.back().Send(Get("/hello"));
          if (clients.back().ReadAnswer(false, 5s).empty()) failChild(3, "no answer");
        }
        if (BreakAnEventLoop() < 0) failChild(5, "no event loop to break");
        const std::string failure = server->Wait() + "\n";
        for (Client& c : clients) {
          if (!c.PeerClosed(5s)) failChild(7, "a connection stays open");
        }
        (void)!::write(2, failure.data(), failure.size());
      },
      {}, std::chrono::seconds(60));
  ASSERT_TRUE(child.exited) << child.stderrText;
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  const std::vector<std::string> messages = testsupport::Messages(child.stderrText);
  ASSERT_EQ(messages.size(), 2u) << child.stderrText;
  EXPECT_EQ(messages[0], kLine + "3 connections closed");
  EXPECT_EQ(messages[1], "serve: no serving thread left: epoll_wait: invalid argument");
}

}  // namespace
