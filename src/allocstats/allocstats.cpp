// Where the live-byte figure comes from, in order of preference:
// 1. Sanitized builds: the sanitizer's allocator owns malloc and keeps its own
//    count, read without walking the heap.
// 2. Otherwise the count of counter.cpp, once an allocation has passed
//    through it; every executable that links this library gets its objects
//    and the --wrap options that route a static link's allocations to it.
// 3. Otherwise (an executable whose malloc did not reach counter.cpp) glibc's
//    mallinfo2: correct, but it walks every free chunk of every arena under
//    that arena's lock, so each call takes longer the more fragmented the heap
//    is, and every allocation that needs the lock meanwhile waits.
#include "allocstats/allocstats.hpp"

#include <malloc.h>

#include <cstddef>

#include "allocstats/counter.hpp"

#if ALLOCSTATS_SANITIZER_OWNS_MALLOC
// g++ ships the sanitizer runtimes without this header; the runtimes of both
// compilers export the function.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace allocstats {
namespace {

[[maybe_unused]] std::uint64_t walkHeap() noexcept {
  // uordblks is the space handed out from the arenas and hblkhd that of blocks
  // served by mmap. The first call may have to set up the allocator's state,
  // which is not safe from two threads at once where malloc is not glibc's
  // own; it is therefore made under a once.
  static const bool settled = (::mallinfo2(), true);
  (void)settled;
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
}

}  // namespace

std::uint64_t LiveBytes() noexcept {
#if ALLOCSTATS_SANITIZER_OWNS_MALLOC
  return __sanitizer_get_current_allocated_bytes();
#else
  if (detail::counterFed()) return detail::countedBytes();
  return walkHeap();
#endif
}

bool Counting() noexcept {
#if ALLOCSTATS_SANITIZER_OWNS_MALLOC
  return true;
#else
  return detail::counterFed();
#endif
}

}  // namespace allocstats
