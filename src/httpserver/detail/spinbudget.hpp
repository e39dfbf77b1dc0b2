// How long a busy event loop polls for new events before it sleeps.
// Decision only: the loop measures, this decides. Inside the server only.
//
// Only a loop whose thread is busy for most of the time polls at all (the
// shard says so after each window): there the gaps between events are short,
// a poll mostly catches the next one, and it spares the clients the time a
// sleeping processor takes to wake, which is what a client that waits for
// each answer, or connects anew for each request, is limited by. A lightly
// loaded loop never polls: its CPU would be burnt whether or not an event
// came within the poll. The budget follows the gaps that the loop sees, as
// the kernel's haltpoll governor does for an idle guest processor: it
// doubles after a gap that a longer poll would have caught, and halves after
// each gap longer than the most it ever polls, down to nothing.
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
