// Clients that hang up early or half-close must leave nothing behind: once
// they are gone the agent holds as many descriptors as before, and none of its
// sockets sits in CLOSE-WAIT (a peer's FIN that the agent never answered with
// a close of its own).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/agentsuite.hpp"
#include "support/crowd.hpp"
#include "support/http.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGet = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Open descriptors of a process; the socket inodes among them go to `sockets`.
int descriptorCount(pid_t pid, std::set<unsigned long>* sockets = nullptr) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    if (!sockets) continue;
    char target[64];
    ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    unsigned long inode;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets->insert(inode);
  }
  closedir(d);
  return n;
}

struct TcpRow {
  int localPort;
  int state;  // as the kernel numbers it: 1 ESTABLISHED ... 8 CLOSE_WAIT ... 10 LISTEN
  unsigned long inode;
};

std::vector<TcpRow> tcpRows() {
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      rows.push_back({static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                      static_cast<int>(std::stoul(state, nullptr, 16)), inode});
    }
  }
  return rows;
}

constexpr int kCloseWait = 8;

int closeWaitOnPort(int port) {
  int n = 0;
  for (const auto& r : tcpRows()) n += r.localPort == port && r.state == kCloseWait;
  return n;
}

// What the agent's sockets are doing, for a failure message: states by
// count, and those no longer in the tables (reset, yet still open).
std::string socketStates(pid_t pid) {
  std::set<unsigned long> inodes;
  descriptorCount(pid, &inodes);
  std::map<int, int> byState;
  for (const auto& r : tcpRows()) {
    if (inodes.erase(r.inode)) ++byState[r.state];
  }
  std::string out = "agent's TCP sockets by state:";
  for (auto [state, n] : byState) out += " " + std::to_string(state) + "=" + std::to_string(n);
  out += "; other sockets (closed by a reset, Unix): " + std::to_string(inodes.size());
  return out;
}

class HangUp : public testsupport::AgentSuite<HangUp> {
 public:
  static testsupport::AgentOptions Options(int port) {
    // Before the agent starts, so that it has the same room.
    files_ = crowd::RaiseFileLimit();
    return {.env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "Warn"}}};
  }
  static constexpr bool kAfterInventory = true;
  static std::string Prepare() {
    // A few ordinary requests first, so that whatever serving sets up once is there.
    for (int i = 0; i < 4; ++i)
      if (!healthy()) return "GET /health is not answered 200";
    // The baseline: the same count twice in a row.
    int last = -1;
    for (int i = 0; i < 50; ++i) {
      int n = descriptorCount(agent().pid());
      if (n == last) break;
      last = n;
      std::this_thread::sleep_for(100ms);
    }
    baseline_ = last;
    if (baseline_ <= 0) return "the agent's descriptors cannot be counted";
    return {};
  }

 protected:
  static bool healthy() {
    return testsupport::Exchange(port(), kGet).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }
  static crowd::FloodOptions flood(int count) {
    crowd::FloodOptions o;
    o.port = port();
    o.count = count;
    // Each client holds one descriptor of ours while it lasts.
    o.concurrency = static_cast<int>(std::min<long>(500, (files_ - 100) / 2));
    o.perClient = 10s;
    o.total = 90s;
    return o;
  }
  // Polls until the agent is back to its baseline descriptor count and has no
  // socket in CLOSE-WAIT on its port, for up to 10 s; the last counts otherwise.
  static std::pair<int, int> settle() {
    int fds = 0, closeWait = 0;
    auto end = std::chrono::steady_clock::now() + 10s;
    do {
      fds = descriptorCount(agent().pid());
      closeWait = closeWaitOnPort(port());
      if (fds <= baseline_ && closeWait == 0) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return {fds, closeWait};
  }
  static inline int baseline_ = 0;
  static inline long files_ = 0;
};

// A head cut short, then a FIN or a RST: the agent sees an end of stream or a
// reset while it waits for the rest of the head, or before it has even read.
// One round suffices: a leak that strikes 1 % of such connections lets all
// 10,000 through unnoticed with a chance of 0.99^10000, about e^-100.
TEST_F(HangUp, CutHeadsLeaveNoDescriptorBehind) {
  crowd::Tally t = crowd::Flood(flood(10'000), [](int i) {
    return crowd::Client{"GET /hea", 0, i % 2 ? crowd::Ending::kReset : crowd::Ending::kFin};
  });
  ASSERT_FALSE(t.timedOut);
  EXPECT_EQ(t.connectFailed, 0);
  auto [fds, closeWait] = settle();
  EXPECT_LE(fds, baseline_) << socketStates(agent().pid());
  EXPECT_EQ(closeWait, 0);
  EXPECT_TRUE(healthy());
}

// Three whole requests, then a half-close: all three are answered and the
// agent closes its side. Two rounds of 2,000: a leak that strikes 1 % of
// connections passes 4,000 unnoticed with a chance of 0.99^4000, about e^-40,
// and one that strikes 0.3 % with about e^-12.
TEST_F(HangUp, HalfClosedPipelinesAreAnsweredAndClosed) {
  const std::string three = std::string(kGet) + kGet + kGet;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    crowd::FloodOptions o = flood(2'000);
    // The agent's FIN follows its third answer at once; 5 s is far beyond that.
    o.perClient = 5s;
    crowd::Tally t = crowd::Flood(o, [&](int) {
      return crowd::Client{three, 3, crowd::Ending::kHalfClose};
    });
    ASSERT_FALSE(t.timedOut);
    EXPECT_EQ(t.connectFailed, 0);
    EXPECT_EQ(t.goodAnswers, 3 * 2'000);
    EXPECT_EQ(t.short_, 0) << "clients that lost an answer";
    EXPECT_EQ(t.notClosed, 0) << "clients that had all three answers but never the agent's FIN";
    EXPECT_EQ(t.complete, 2'000);
    auto [fds, closeWait] = settle();
    EXPECT_LE(fds, baseline_) << socketStates(agent().pid());
    EXPECT_EQ(closeWait, 0);
  }
  EXPECT_TRUE(healthy());
}

}  // namespace
