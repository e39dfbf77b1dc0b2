// How long an event loop polls for new events before it sleeps. Decision
// only: the loop measures, this decides. Inside the server only.
//
// A thread that sleeps in epoll_wait and is woken by a client pays for the
// wake-up: the other processor's interrupt, the scheduler's switch to idle
// and back, and on a virtual machine the idle processor's exit to the host.
// A client that sends its next request as soon as it has the answer pays
// that on every request; a loop that polls through the gap answers it
// sooner, at no more CPU time per answer, when the poll is long enough to
// catch the gap, which is what sets kMaxNs. Polling pays only while
// events come within the poll, so the budget follows the gaps that the loop
// sees, as the kernel's haltpoll governor does for an idle guest processor:
// it doubles after a gap that a longer poll would have caught, and halves
// after each gap longer than the most it ever polls. An idle loop, or one
// whose events come further apart than that, soon polls not at all.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <algorithm>
#include <cstdint>

namespace httpserver {

class SpinBudget {
 public:
  // The most a loop polls before it sleeps, and the first budget that a
  // short gap gives. A gap longer than kMaxNs costs a poll of at most this
  // much, and halves the next one.
  static constexpr std::int64_t kMaxNs = 100'000;
  static constexpr std::int64_t kStartNs = kMaxNs / 8;

  // Ns is how long to poll before the next sleep.
  std::int64_t Ns() const noexcept { return ns_; }

  // Waited tells how long the loop went without events, polling and then
  // perhaps sleeping, before events ended the wait.
  void Waited(std::int64_t gapNs) noexcept {
    if (gapNs <= ns_) return;  // the poll caught it
    if (gapNs <= kMaxNs) {
      ns_ = std::min(kMaxNs, std::max(kStartNs, ns_ * 2));
    } else {
      ns_ /= 2;
      if (ns_ < kStartNs) ns_ = 0;
    }
  }

 private:
  std::int64_t ns_ = 0;
};

}  // namespace httpserver
