// The loop behind eventloop.hpp: the wait for events, then the events, the
// timers that are due, the mailbox, the resumed watchers and the disposals,
// in that order, round after round.
#include "httpserver/detail/eventloop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "httpserver/detail/nocancel.hpp"

namespace httpserver {
namespace {

// The mailbox's eventfd is told apart from the watchers by this address.
char mailboxTag;

void wake(int eventFd) noexcept {
  const std::uint64_t one = 1;
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

Mailbox::~Mailbox() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

bool Mailbox::Post(JobPtr job) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    first = jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  // One wake-up per batch: the loop takes every job that is queued when it
  // wakes, so later posts of the same batch need none.
  if (first) wake(eventFd_);
  return true;
}

std::vector<JobPtr> Mailbox::take() {
  std::vector<JobPtr> jobs;
  std::lock_guard<std::mutex> lock(mutex_);
  jobs.swap(jobs_);
  return jobs;
}

void Mailbox::close() {
  std::vector<JobPtr> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropped.swap(jobs_);
}

EventLoop::EventLoop() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    error_ = errno;
    return;
  }
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    error_ = errno;
    return;
  }
  mailbox_ = std::make_shared<Mailbox>(efd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &mailboxTag;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, efd, &ev) != 0) {
    error_ = errno;
    mailbox_.reset();
  }
}

EventLoop::~EventLoop() {
  if (mailbox_) mailbox_->close();
  for (Disposable* d : disposed_) d->Delete();
  timers_.clear();
  if (epollFd_ >= 0) ::close(epollFd_);
}

int EventLoop::Watch(int fd, std::uint32_t events, Watcher* w) noexcept {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void EventLoop::Unwatch(int fd) noexcept {
  epoll_event ev{};
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev);
}

void EventLoop::Resume(Watcher* w) {
  ready_.push_back(w);
}

void EventLoop::Dispose(Disposable* w) {
  disposed_.push_back(w);
}

void EventLoop::After(std::chrono::milliseconds delay, JobPtr job) {
  timers_.push_back(Timer{Clock::now() + delay, std::move(job)});
}

void EventLoop::Stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake(mailbox_->eventFd_);
}

int EventLoop::timeoutMs() const noexcept {
  if (!ready_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto first = std::min_element(timers_.begin(), timers_.end(),
                                [](const Timer& a, const Timer& b) { return a.at < b.at; });
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first->at - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits for events: at once when some are ready or a watcher was resumed;
// otherwise, after a poll for the spin budget when the loop may poll, until
// events come or the next timer is due. The whole wait, poll included,
// counts as idle time, unless it ended within kAwakeNs, which a wait that
// found events ready does, and a sleep that a wake-up ended hardly ever: a
// thread whose waits are all that short has no time left.
int EventLoop::wait(epoll_event* events, int max) noexcept {
  constexpr std::int64_t kAwakeNs = 5'000;
  const int timeout = timeoutMs();
  if (timeout == 0) return nocancel::EpollWait(epollFd_, events, max, 0);
  const auto start = Clock::now();
  since_.store(start.time_since_epoch().count(), std::memory_order_relaxed);
  int n = 0;
  if (const auto budget = std::chrono::nanoseconds(spin_.Ns()); polling_ && budget.count() > 0) {
    do {
      n = nocancel::EpollWait(epollFd_, events, max, 0);
    } while (n == 0 && Clock::now() - start < budget);
  }
  if (n == 0) n = nocancel::EpollWait(epollFd_, events, max, timeout);
  wokeAt_ = Clock::now();
  since_.store(-wokeAt_.time_since_epoch().count(), std::memory_order_relaxed);
  const std::int64_t waited = std::chrono::nanoseconds(wokeAt_ - start).count();
  if (polling_ && n > 0) spin_.Waited(waited);
  if (waited > kAwakeNs) sleptNs_ += waited;
  return n;
}

void EventLoop::runTimers() noexcept {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  std::vector<JobPtr> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->at <= now) {
      due.push_back(std::move(it->job));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& job : due) job->Run();
}

int EventLoop::Run() noexcept {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  std::vector<Watcher*> turn;
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return 0;
    int n = wait(events, kMaxEvents);
    if (n < 0 && errno != EINTR) {  // only a broken epoll descriptor fails so
      const int err = errno;
      mailbox_->close();
      return err;
    }
    bool mail = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &mailboxTag) {
        std::uint64_t count;
        while (::read(mailbox_->eventFd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        mail = true;
      } else {
        static_cast<Watcher*>(events[i].data.ptr)->Ready(events[i].events);
      }
    }
    runTimers();
    if (mail) {
      for (auto& job : mailbox_->take()) job->Run();
    }
    // Watchers resumed during this round wait for the next one, so that a
    // busy connection lets every other ready one go first.
    turn.swap(ready_);
    for (Watcher* w : turn) w->Ready(0);
    turn.clear();
    for (Disposable* d : disposed_) d->Delete();
    disposed_.clear();
    if (eachRound_) eachRound_->Ready(0);
  }
}

}  // namespace httpserver
