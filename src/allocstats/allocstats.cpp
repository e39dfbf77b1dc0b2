// Where the live-byte figure comes from, in order of preference:
// 1. Sanitized builds: the sanitizer's allocator owns malloc and keeps its own
//    count, read without walking the heap.
// 2. Otherwise the count of counter.cpp, when the program's allocations
//    reach it: every executable that links this library gets its objects and
//    the --wrap options that route a static link's allocations to it. A
//    self-check at start tells whether they do.
// 3. Otherwise (an executable whose malloc does not reach counter.cpp, such
//    as a static link without the --wrap options, where libc.a's malloc wins
//    over the weak definitions) glibc's mallinfo2: correct, but it walks every
//    free chunk of every arena under that arena's lock, so each call takes
//    longer the more fragmented the heap is, and every allocation that needs
//    the lock meanwhile waits.
#include "allocstats/allocstats.hpp"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <new>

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

#if !ALLOCSTATS_SANITIZER_OWNS_MALLOC
// Keeps the compiler from removing an allocation and its release as unused.
void* escape(void* p) noexcept {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

// One pass of the self-check: blocks made through malloc, calloc and
// realloc here, by libc itself (strdup) and by libstdc++ (operator new),
// then freed, must move this thread's count by exactly their usable sizes,
// and back to where it was. This file calls them by their plain names, as
// every other object of the program does, so the calls reach whatever the
// link made of those names.
bool countsExactly() noexcept {
  using detail::threadBytes;
  const std::int64_t before = threadBytes();
  std::int64_t expected = before;
  auto held = [&](void* p) {
    if (!p) return false;
    expected += static_cast<std::int64_t>(::malloc_usable_size(p));
    return threadBytes() == expected;
  };
  bool exact = true;
  void* m = escape(::malloc(1000));
  exact = held(m) && exact;
  void* c = escape(::calloc(30, 100));
  exact = held(c) && exact;
  // The old block's size is taken before: a failed realloc leaves it held.
  const std::int64_t mBytes = m ? static_cast<std::int64_t>(::malloc_usable_size(m)) : 0;
  expected -= mBytes;
  void* r = escape(::realloc(m, 100000));  // moves, or grows in place
  if (r) {
    m = r;
  } else {
    expected += mBytes;
  }
  exact = held(r) && exact;
  char* d = static_cast<char*>(escape(::strdup("allocstats self-check")));
  exact = held(d) && exact;
  void* n = escape(::operator new(200, std::nothrow));
  exact = held(n) && exact;
  ::operator delete(n, std::nothrow);
  ::free(d);
  ::free(c);
  ::free(m);
  return exact && threadBytes() == before;
}

// Whether the count sees this program's allocations. A slot that other
// threads share (past 64 of them) can move while the check runs, so a
// failed pass is tried again: a link that routes malloc around the count
// fails every pass.
bool checkCounting() noexcept {
  for (int pass = 0; pass < 3; ++pass) {
    if (countsExactly()) return true;
  }
  return false;
}
#endif

}  // namespace

std::uint64_t LiveBytes() noexcept {
#if ALLOCSTATS_SANITIZER_OWNS_MALLOC
  return __sanitizer_get_current_allocated_bytes();
#else
  if (Counting()) return detail::countedBytes();
  return walkHeap();
#endif
}

bool Counting() noexcept {
#if ALLOCSTATS_SANITIZER_OWNS_MALLOC
  return true;
#else
  static const bool counting = checkCounting();
  return counting;
#endif
}

namespace {
// The check runs while the program is starting, on its one thread, rather
// than in the first report, among the serving threads' allocations.
[[maybe_unused]] const bool gCheckedAtStart = Counting();
}  // namespace

}  // namespace allocstats
