// The moment the server's first answer has gone out, for its owner to wait
// for: whatever the owner does next then runs after that answer rather than
// beside it. Inside the server only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace httpserver {

class FirstAnswer {
 public:
  // Note runs on a serving thread after each complete answer; past the
  // first it costs one load of a value that no longer changes.
  void Note() noexcept {
    if (!sent_.load(std::memory_order_relaxed)) noteFirst();
  }

  // Wait blocks until an answer has gone out or `limit` has passed; true
  // when one has.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return sent_.load(std::memory_order_relaxed); });
  }

 private:
  void noteFirst() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
  }

  std::atomic<bool> sent_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace httpserver
