// The one seam between the HTTP code and the kernel's readiness events: an
// epoll instance that one thread runs, a mailbox that other threads post
// work to, a queue of watchers to resume once the current events are
// handled, and one-shot timers. Nothing else in the server calls epoll.
// A loop counts the time it waits, so that its owner can tell how busy it
// is, and polls before it sleeps only while its owner says it is busy.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "httpserver/detail/spinbudget.hpp"

namespace httpserver {

// Job is a piece of work handed to a loop, owned until it runs (or is
// dropped unrun, when its loop has gone away: its destructor then cleans up).
// Dispatched through two function pointers rather than virtual functions:
// UBSan's check of a virtual call's dynamic type needs a descriptor the first
// time it meets a type, and a job may first run while descriptors have run
// out (the accept pause is such a job).
class Job {
 public:
  void Run() noexcept { run_(this); }

 protected:
  using Fn = void (*)(Job*) noexcept;
  Job(Fn run, Fn destroy) noexcept : run_(run), destroy_(destroy) {}
  ~Job() = default;

 private:
  friend struct JobDeleter;
  Fn run_;
  Fn destroy_;
};

struct JobDeleter {
  void operator()(Job* j) const noexcept { j->destroy_(j); }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

// FnJob runs a callable.
template <class F>
class FnJob final : public Job {
 public:
  explicit FnJob(F fn) : Job(&run, &destroy), fn_(std::move(fn)) {}

 private:
  static void run(Job* j) noexcept { static_cast<FnJob*>(j)->fn_(); }
  static void destroy(Job* j) noexcept { delete static_cast<FnJob*>(j); }
  F fn_;
};

template <class F>
JobPtr makeJob(F f) {
  return JobPtr(new FnJob<F>(std::move(f)));
}

// Mailbox is where other threads leave work for one loop. It outlives the
// loop for as long as someone holds it: work posted after the loop has gone
// is dropped, never run.
class Mailbox {
 public:
  explicit Mailbox(int eventFd) noexcept : eventFd_(eventFd) {}
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Post queues `job` and wakes the loop; false (the job dropped) once the
  // loop has closed the mailbox.
  bool Post(JobPtr job);

 private:
  friend class EventLoop;
  std::vector<JobPtr> take();
  void close();

  std::mutex mutex_;
  std::vector<JobPtr> jobs_;
  bool closed_ = false;
  const int eventFd_;
};

class EventLoop {
 public:
  // Watcher is told of the readiness of its descriptor, or, with no events,
  // that its turn has come after Resume. Dispatched through a function
  // pointer, not a virtual call, for the reason given at Job: a connection's
  // first event may come while descriptors have run out.
  class Watcher {
   public:
    void Ready(std::uint32_t events) noexcept { ready_(this, events); }

   protected:
    using ReadyFn = void (*)(Watcher*, std::uint32_t) noexcept;
    explicit Watcher(ReadyFn ready) noexcept : ready_(ready) {}
    ~Watcher() = default;

   private:
    ReadyFn ready_;
  };
  // Disposable is a watcher that the loop may delete once it is done with it.
  class Disposable : public Watcher {
   public:
    void Delete() noexcept { delete_(this); }

   protected:
    using DeleteFn = void (*)(Disposable*) noexcept;
    Disposable(ReadyFn ready, DeleteFn del) noexcept : Watcher(ready), delete_(del) {}
    ~Disposable() = default;

   private:
    DeleteFn delete_;
  };

  EventLoop();
  ~EventLoop();  // drops posted work unrun and deletes what was disposed
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Valid is false when the epoll or eventfd descriptor could not be made;
  // Error then gives errno.
  bool Valid() const noexcept { return epollFd_ >= 0 && mailbox_; }
  int Error() const noexcept { return error_; }

  // Watch registers `fd` for `events` (EPOLLET and friends included); 0 or errno.
  int Watch(int fd, std::uint32_t events, Watcher* w) noexcept;
  void Unwatch(int fd) noexcept;

  // Loop thread only. Resume calls w->Ready(0) after the events at hand.
  void Resume(Watcher* w);
  // Dispose deletes `w` once the events at hand are handled; its
  // descriptor must already be closed.
  void Dispose(Disposable* w);
  // After runs `job` once `delay` has passed.
  void After(std::chrono::milliseconds delay, JobPtr job);
  // EachRound calls w->Ready(0) at the end of every round: after the
  // events, timers, posted work and resumed watchers, when no event of the
  // round is pending any more. It never wakes the loop by itself.
  void EachRound(Watcher* w) noexcept { eachRound_ = w; }
  // Poll lets the loop poll before it sleeps, for as long as its SpinBudget
  // says, or stops it doing so.
  void Poll(bool on) noexcept {
    if (!on) spin_ = SpinBudget();
    polling_ = on;
  }
  // SleptNs is the time the loop has slept in all, in nanoseconds; WokeAt
  // is when its last wait for events ended.
  std::int64_t SleptNs() const noexcept { return sleptNs_; }
  std::chrono::steady_clock::time_point WokeAt() const noexcept { return wokeAt_; }

  // Any thread.
  const std::shared_ptr<Mailbox>& Box() const noexcept { return mailbox_; }
  void Stop() noexcept;
  // Since tells how long the loop has been in its present state: when the
  // wait under way began, in the steady clock's nanoseconds, or when its last
  // wait ended, negated; 0 before its first wait.
  std::int64_t Since() const noexcept { return since_.load(std::memory_order_relaxed); }

  // Run handles events on the calling thread until Stop, and then gives 0;
  // or until its wait for events fails, and then gives errno. A loop that
  // failed takes no more work: its mailbox drops what is posted to it.
  int Run() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point at;
    JobPtr job;
  };
  int timeoutMs() const noexcept;
  int wait(epoll_event* events, int max) noexcept;
  void runTimers() noexcept;

  int epollFd_ = -1;
  int error_ = 0;
  std::shared_ptr<Mailbox> mailbox_;
  std::vector<Watcher*> ready_;
  std::vector<Disposable*> disposed_;
  std::vector<Timer> timers_;
  Watcher* eachRound_ = nullptr;
  SpinBudget spin_;
  bool polling_ = false;
  std::int64_t sleptNs_ = 0;
  Clock::time_point wokeAt_{};
  std::atomic<std::int64_t> since_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace httpserver
