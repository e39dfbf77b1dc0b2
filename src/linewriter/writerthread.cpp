// The writer's own thread: it writes the lines that serving threads hand
// over with Submit, so that a standard error that blocks holds up only
// those who wait for their lines, never a whole serving thread.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "linewriter/linewriter.hpp"
#include "linewriter/write.hpp"

namespace linewriter {
namespace {

// Batches handed over and not yet written: while there are any, lines
// written by others wait behind them, so that they keep their order.
std::atomic<int> gQueued{0};

struct Pending {
  Batch lines;
  std::function<void()> done;
};

class WriterThread {
 public:
  void Push(Batch& batch, std::function<void()> done) {
    std::unique_lock<std::mutex> lock(mutex_);
    gQueued.fetch_add(1, std::memory_order_relaxed);
    if (!started_) {
      std::thread(&WriterThread::run, this).detach();  // lives as long as the process
      started_ = true;
    }
    queue_.push_back(Pending{std::move(batch), std::move(done)});
    batch.clear();
    if (idle_) {
      idle_ = false;
      lock.unlock();
      wake_.notify_one();
    }
  }

 private:
  void run() noexcept {
    std::deque<Pending> work;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.empty()) {
          idle_ = true;
          wake_.wait(lock);
        }
        work.swap(queue_);
      }
      for (Pending& p : work) {
        for (std::size_t i = 0; i < p.lines.size(); ++i) {
          std::string_view line = p.lines.Line(i);
          writeLine(line.data(), line.size());
        }
        gQueued.fetch_sub(1, std::memory_order_release);
        if (p.done) p.done();
      }
      work.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool started_ = false;
  bool idle_ = false;
};

WriterThread& writerThread() {
  // Never destroyed: the thread may still be writing while the process exits.
  static WriterThread* w = new WriterThread;
  return *w;
}

bool mayBlock() noexcept {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;  // closed: writes fail at once
  if (S_ISREG(st.st_mode)) return false;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return false;
  return true;
}

// A write that will not wait: room for PIPE_BUF bytes in a pipe, half the
// buffer of a socket, room in a terminal that is not stopped; or a failure
// that the write meets at once.
bool writableNow() noexcept {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

bool TryWrite(Batch& batch) noexcept {
  if (batch.bytes() > PIPE_BUF || gQueued.load(std::memory_order_acquire) != 0) return false;
  lockWriter();
  const bool now = gQueued.load(std::memory_order_acquire) == 0 && writableNow();
  if (now) writeLinesLocked(batch);
  unlockWriter();
  if (now) batch.clear();
  return now;
}

void Submit(Batch& batch, std::function<void()> done) {
  writerThread().Push(batch, std::move(done));
}

bool MayBlock() noexcept {
  static const bool blocks = mayBlock();
  return blocks;
}

}  // namespace linewriter
