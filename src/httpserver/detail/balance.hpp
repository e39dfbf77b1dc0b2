// Which serving thread keeps which connections. Decision only: the shards
// measure how busy their loops are and move the connections, this decides.
// Inside the server only.
//
// Every time a thread goes to sleep and is woken again costs it more than
// answering a request does, and nothing in the request pays it back. Clients
// that ask at about the same moment (the checkers of one host, a load
// balancer's probes on their timers) cost one wake-up when they share a
// thread, and one per thread when they are spread over them. So while the
// threads are lightly loaded, their connections gather on the first of
// them, and the other threads sleep; only when a thread has no time left
// do its connections spread to the threads that have. The bands between
// the two moves keep them from undoing each other: after a gathering, the
// receiving thread is far from full; after a spreading, the two together
// are far from light.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <cstddef>

namespace httpserver {

// How busy a thread was over its last measured window, in thousandths of
// that window spent awake, and how many connections it holds.
struct ThreadLoad {
  int busyPermille = 0;
  int connections = 0;
  bool serving = true;  // false: its thread never ran, it takes nothing
};

// A move of `count` connections from the deciding thread to thread `to`;
// a count of 0 moves nothing.
struct Move {
  std::size_t to = 0;
  int count = 0;
};

// A thread at least this busy has no time left.
inline constexpr int kFullPermille = 950;
// A thread that takes connections from a full one must have at least this
// much time to spare.
inline constexpr int kSparePermille = 800;
// Two threads that together are busy for less than this share one thread.
inline constexpr int kLightPermille = 500;
// A thread at least this busy polls before it sleeps (spinbudget.hpp): its
// gaps are short, and its clients wait for its wake-ups. The loads that a
// host mostly sees keep every thread far below it.
inline constexpr int kPollPermille = 500;

// ChooseMove decides, for thread `self` of the `n` threads in `loads`, what
// it gives away after a window: half of its surplus of connections to the
// least busy thread that has time to spare, when it is full itself; all of
// them to a thread before it in the list, when the two together are light.
inline Move ChooseMove(std::size_t self, const ThreadLoad* loads, std::size_t n) noexcept {
  const ThreadLoad& me = loads[self];
  if (me.connections == 0) return {};
  if (me.busyPermille >= kFullPermille) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      const ThreadLoad& t = loads[i];
      if (i == self || !t.serving || t.busyPermille > kSparePermille) continue;
      if (best == n || t.busyPermille < loads[best].busyPermille ||
          (t.busyPermille == loads[best].busyPermille && t.connections < loads[best].connections)) {
        best = i;
      }
    }
    if (best == n) return {};
    const int surplus = me.connections - loads[best].connections;
    return surplus >= 2 ? Move{best, surplus / 2} : Move{};
  }
  for (std::size_t i = 0; i < self; ++i) {
    const ThreadLoad& t = loads[i];
    if (t.serving && t.busyPermille + me.busyPermille < kLightPermille) {
      return Move{i, me.connections};
    }
  }
  return {};
}

}  // namespace httpserver
