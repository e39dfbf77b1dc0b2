// A serving thread's bookkeeping of its connections, and giving memory
// back after a burst.
#include "httpserver/detail/shard.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "httpserver/detail/balance.hpp"
#include "httpserver/detail/buffers.hpp"
#include "httpserver/detail/connection.hpp"

namespace httpserver {
namespace {

// Memory goes back to the system once at least this many connections of a
// thread have gone and at most half of its peak are left, a second later.
constexpr int kTrimDrop = 256;
constexpr std::chrono::milliseconds kTrimDelay{1000};
// The window over which a loop measures how busy it is. Short enough that a
// thread that fills up hands connections on before its clients notice; long
// enough that one burst of requests does not make a light thread look full.
constexpr std::chrono::milliseconds kWindow{20};
// The most threads that one decision looks at; the server makes no more.
constexpr std::size_t kMaxThreads = 8;

}  // namespace

Shard::RoundWatcher::RoundWatcher(Shard& s) noexcept
    : Watcher([](Watcher* w, std::uint32_t) noexcept {
        static_cast<RoundWatcher*>(w)->shard.RoundEnded();
      }),
      shard(s) {}

Shard::Shard() noexcept {
  loop.EachRound(&roundWatcher_);
}

int Shard::BusyNow(std::chrono::steady_clock::time_point now) const noexcept {
  const std::int64_t since = loop.Since();
  const std::int64_t window = std::chrono::nanoseconds(kWindow).count();
  const std::int64_t at = now.time_since_epoch().count();
  if (since > 0 && at - since >= window) return 0;     // asleep all this while
  if (since < 0 && at + since >= window) return 1000;  // awake all this while
  return busy.load(std::memory_order_relaxed);
}

void Shard::RoundEnded() noexcept {
  if (ending) return;
  const std::chrono::steady_clock::time_point now = loop.WokeAt();
  if (windowStart == std::chrono::steady_clock::time_point{}) {
    windowStart = now;
    sleptAtWindowStart = loop.SleptNs();
    return;
  }
  const auto elapsed = now - windowStart;
  if (elapsed < kWindow) return;
  const std::int64_t slept = loop.SleptNs() - sleptAtWindowStart;
  const std::int64_t total = std::chrono::nanoseconds(elapsed).count();
  const int mine = static_cast<int>(1000 - std::min<std::int64_t>(1000, slept * 1000 / total));
  busy.store(mine, std::memory_order_relaxed);
  loop.Poll(mine >= kPollPermille);
  windowStart = now;
  sleptAtWindowStart = loop.SleptNs();

  if (!all || all->size() < 2) return;
  ThreadLoad loads[kMaxThreads];
  const std::size_t n = std::min(all->size(), kMaxThreads);
  for (std::size_t i = 0; i < n; ++i) {
    const Shard& s = *(*all)[i];
    loads[i].busyPermille = i == index ? mine : s.BusyNow(now);
    loads[i].connections = s.live.load(std::memory_order_relaxed);
    loads[i].serving = s.serving.load(std::memory_order_relaxed);
  }
  if (index >= n) return;
  const Move move = ChooseMove(index, loads, n);
  if (move.count > 0) Connection::MoveSome(*this, *(*all)[move.to], move.count);
}

void Shard::Closed() noexcept {
  const int now = live.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (ending || trimPending || now * 2 > peak || peak - now < kTrimDrop) return;
  // After a burst the heap's top holds the freed connections' pages, and
  // glibc returns only what lies above its trim threshold by itself.
  trimPending = true;
  try {
    loop.After(kTrimDelay, makeJob([this] {
                 trimPending = false;
                 peak = live.load(std::memory_order_relaxed);
                 dropStock();
                 ::malloc_trim(0);
               }));
  } catch (const std::bad_alloc&) {
    trimPending = false;  // no memory for the timer: the next fall tries again
  }
}

}  // namespace httpserver
