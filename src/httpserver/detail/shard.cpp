// A serving thread's bookkeeping of its connections, and giving memory
// back after a burst.
#include "httpserver/detail/shard.hpp"

#include <malloc.h>

#include <chrono>
#include <new>

#include "httpserver/detail/buffers.hpp"

namespace httpserver {
namespace {

// Memory goes back to the system once at least this many connections of a
// thread have gone and at most half of its peak are left, a second later.
constexpr int kTrimDrop = 256;
constexpr std::chrono::milliseconds kTrimDelay{1000};

}  // namespace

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
