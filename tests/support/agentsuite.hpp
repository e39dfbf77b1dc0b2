// One agent shared by the tests of a suite: started on a free port by the
// first test's SetUp and ended after the suite's last test. A start that
// fails fails every test of the suite, each with the reason; it is never
// asserted in SetUpTestSuite, where GoogleTest would mark the tests skipped.
//
//   class Hostile : public testsupport::AgentSuite<Hostile> {
//    public:
//     static testsupport::AgentOptions Options(int port);  // required
//     static constexpr bool kAfterInventory = true;        // optional
//     static std::string Prepare();                        // optional
//   };
//
// Options gives the agent's options for its port. With kAfterInventory the
// tests start once the inventory has read its answer, so that they meet
// serving alone. Prepare runs once the agent serves (a warm-up, a baseline)
// and returns why the suite cannot go on, or "".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/agent.hpp"

namespace testsupport {

// Whether `agent` started and accepts on `port` within `limit`; the reason
// and its log when not. The bound is generous: a parallel run on a few busy
// processors starts an agent in seconds, not milliseconds.
inline ::testing::AssertionResult Serves(const Agent& agent, int port,
                                         std::chrono::milliseconds limit = 30s) {
  if (!agent.StartFailure().empty()) return ::testing::AssertionFailure() << agent.StartFailure();
  if (!agent.WaitForPort(port, limit))
    return ::testing::AssertionFailure()
           << "the agent does not accept on port " << port << "; its log:\n"
           << agent.Stderr();
  return ::testing::AssertionSuccess();
}

template <typename Suite>
class AgentSuite : public ::testing::Test {
 public:
  static constexpr bool kAfterInventory = false;
  static std::string Prepare() { return {}; }

 protected:
  void SetUp() override {
    if (!tried_) {
      tried_ = true;
      failure_ = start();
    }
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }
  static void TearDownTestSuite() {
    agent_.reset();
    tried_ = false;
    failure_.clear();
  }

  static Agent& agent() { return *agent_; }
  static int port() { return port_; }

 private:
  static std::string start() {
    port_ = FreePort();
    if (port_ <= 0) return "no free loopback port for the agent";
    agent_ = std::make_unique<Agent>(Suite::Options(port_));
    if (::testing::AssertionResult serves = Serves(*agent_, port_); !serves)
      return serves.message();
    if (Suite::kAfterInventory && !agent_->WaitForInventory(30s))
      return "the agent's inventory did not read the fake daemon's list; its log:\n" +
             agent_->Stderr();
    return Suite::Prepare();
  }

  static inline std::unique_ptr<Agent> agent_;
  static inline int port_ = 0;
  static inline bool tried_ = false;
  static inline std::string failure_;
};

}  // namespace testsupport
