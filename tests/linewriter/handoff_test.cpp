// Lines held back and handed to the writer's thread: captured whole, written
// in order once standard error takes them, written at once only when that
// cannot block; and batches written together, a write(2) for each line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linewriter/linewriter.hpp"

namespace {

using namespace std::chrono_literals;

// Standard error on a pipe of the test's own, restored at the end.
class PipedStderr {
 public:
  PipedStderr() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~PipedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Fill writes until the pipe takes no more.
  void Fill() {
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);  // the description that fd 2 shares
    std::string chunk(4096, 'x');
    while (::write(fds_[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  // Drain reads what is there now.
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Waits until a thread of this process sleeps in a write to a pipe, as the
// kernel names its wait in /proc/self/task/*/wchan; false after `limit`.
bool waitForPipeWriter(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "wchan");
      std::string wait;
      std::getline(in, wait);
      if (wait.find("pipe_write") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

linewriter::Batch batchOf(std::initializer_list<const char*> lines) {
  linewriter::Batch b;
  for (const char* l : lines) b.Add(l);
  return b;
}

TEST(Capture, TakesTheLinesOfItsThreadInsteadOfWritingThem) {
  linewriter::SetFlags(0);
  PipedStderr err;
  linewriter::Batch outer, inner;
  {
    linewriter::Capture a(outer);
    linewriter::Printf(linewriter::Here(), "one %d", 1);
    {
      linewriter::Capture b(inner);  // the innermost wins
      linewriter::Printf(linewriter::Here(), "two\n");
    }
    std::thread([] { linewriter::Printf(linewriter::Here(), "other thread"); }).join();
    linewriter::Printf(linewriter::Here(), "three");
  }
  linewriter::Printf(linewriter::Here(), "after");
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer.Line(0), "one 1\n");
  EXPECT_EQ(outer.Line(1), "three\n");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner.Line(0), "two\n");
  EXPECT_EQ(err.Drain(), "other thread\nafter\n");
  linewriter::SetFlags(linewriter::kStandardFlags);
}

TEST(Handoff, AFullStandardErrorHoldsTheLinesUntilItIsDrained) {
  PipedStderr err;
  err.Fill();
  linewriter::Batch now = batchOf({"now\n"});
  EXPECT_FALSE(linewriter::TryWrite(now)) << "would block on a full pipe";
  EXPECT_EQ(now.size(), 1u);

  std::atomic<int> done{0};
  linewriter::Batch first = batchOf({"a1\n", "a2\n"});
  linewriter::Batch second = batchOf({"b1\n"});
  linewriter::Submit(first, [&] { done |= 1; });
  linewriter::Submit(second, [&] { done |= 2; });
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(waitForPipeWriter(10s)) << "no thread of this process was seen waiting in a write "
                                         "to the full pipe (/proc/self/task/*/wchan)";
  EXPECT_EQ(done, 0) << "reported written while standard error took nothing";
  // Queued lines come first: no line jumps ahead of them.
  linewriter::Batch behind = batchOf({"behind\n"});
  EXPECT_FALSE(linewriter::TryWrite(behind));

  std::string text;
  for (int i = 0; i < 500 && done != 3; ++i) {
    text += err.Drain();
    std::this_thread::sleep_for(5ms);
  }
  text += err.Drain();
  ASSERT_EQ(done, 3);
  EXPECT_EQ(text.substr(text.find_first_not_of('x')), "a1\na2\nb1\n");
  EXPECT_TRUE(linewriter::TryWrite(behind));
  EXPECT_TRUE(behind.empty());
  EXPECT_EQ(err.Drain(), "behind\n");
}

TEST(Handoff, OnlyWhatTheRoomIsSureToTakeIsWrittenAtOnce) {
  PipedStderr err;
  linewriter::Batch big;
  big.Add(std::string(PIPE_BUF, 'y') + "\n");
  EXPECT_FALSE(linewriter::TryWrite(big));
  linewriter::Batch small = batchOf({"s\n"});
  EXPECT_TRUE(linewriter::TryWrite(small));
  EXPECT_EQ(err.Drain(), "s\n");
}

// Standard error on a datagram socket: each write(2) arrives as a message of
// its own, so the test sees where one write ended.
class DatagramStderr {
 public:
  DatagramStderr() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~DatagramStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Take reads `count` writes, waiting at most 10 s for each.
  std::vector<std::string> Take(std::size_t count) {
    std::vector<std::string> writes;
    char buf[4096];
    pollfd p{fds_[0], POLLIN, 0};
    while (writes.size() < count && ::poll(&p, 1, 10000) == 1) {
      ssize_t n = ::recv(fds_[0], buf, sizeof buf, 0);
      if (n <= 0) break;
      writes.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return writes;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The j-th line of batch i of writer `who`.
std::string lineOf(char who, int i, int j) {
  return std::string{who} + " " + std::to_string(i) + " " + std::to_string(j) + "\n";
}

TEST(Write, EachLineIsOneWriteAndABatchIsNotCutByAnother) {
  DatagramStderr err;
  constexpr int kBatches = 200;
  constexpr int kLines = 3;
  auto writer = [](char who) {
    linewriter::Batch b;
    for (int i = 0; i < kBatches; ++i) {
      for (int j = 0; j < kLines; ++j) b.Add(lineOf(who, i, j));
      linewriter::Write(b);
      if (!b.empty()) return;  // reported below as missing writes
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  const std::vector<std::string> writes = err.Take(2 * kBatches * kLines);
  a.join();
  b.join();
  ASSERT_EQ(writes.size(), 2u * kBatches * kLines);
  int next[2] = {0, 0};  // the next batch of a and of b
  for (std::size_t k = 0; k < writes.size(); k += kLines) {
    const char who = writes[k][0];
    ASSERT_TRUE(who == 'a' || who == 'b') << writes[k];
    for (int j = 0; j < kLines; ++j) {
      EXPECT_EQ(writes[k + static_cast<std::size_t>(j)], lineOf(who, next[who - 'a'], j));
    }
    ++next[who - 'a'];
  }
  EXPECT_EQ(next[0], kBatches);
  EXPECT_EQ(next[1], kBatches);

  linewriter::Batch none;
  linewriter::Write(none);
  linewriter::Batch one = batchOf({"last\n"});
  linewriter::Write(one);
  EXPECT_EQ(err.Take(1), std::vector<std::string>{"last\n"});  // nothing came before it
}

}  // namespace
