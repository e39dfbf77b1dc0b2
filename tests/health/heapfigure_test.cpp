// The heap figure follows the blocks the process holds, whichever entry point
// of the malloc family made them and whichever thread frees them. In
// unsanitized builds the figure is this program's own count at the allocator;
// in sanitized builds it is the sanitizer's, which owns malloc there.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocstats/allocstats.hpp"
#include "health/detail.hpp"
#include "health/health.hpp"

// The sanitizers' allocators abort on a request they cannot serve unless told
// to return null as glibc's does.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Keeps the compiler from removing an allocation and its release as unused.
void* escape(void* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

std::int64_t sinceBaseline(std::uint64_t base) {
  return static_cast<std::int64_t>(allocstats::LiveBytes()) - static_cast<std::int64_t>(base);
}

// Both allocators round a request up: glibc to its 16-byte granule plus a
// header word (and whole pages for blocks it maps), ThreadSanitizer's to a
// size class at most a quarter larger. AddressSanitizer counts the request.
std::int64_t upperBound(std::size_t requested, std::size_t blocks = 1) {
  return static_cast<std::int64_t>(requested + requested / 4 + blocks * 4096);
}

// Without the count in the executable the figure would come from walking the
// heap, and every report would wait on the allocator's locks again.
TEST(HeapFigure, ComesFromACountAtTheAllocator) {
  EXPECT_TRUE(allocstats::Counting());
}

std::uint64_t reportedMegabytes() {
  const std::string memory = health::healthCheck().Memory;
  return std::stoull(memory.substr(0, memory.size() - 3));
}

// Request-head-sized buffers, allocated on a thread that has ended before they
// are counted and freed: its count outlives it.
TEST(HeapFigure, RisesByTheBuffersHeldAndFallsWhenTheyAreFreed) {
  constexpr int kBuffers = 8;
  std::vector<char*> buffers;
  buffers.reserve(kBuffers);
  const std::uint64_t base = health::heapBytesInUse();
  const std::uint64_t baseMegabytes = reportedMegabytes();

  std::thread([&] {
    for (int i = 0; i < kBuffers; ++i) buffers.push_back(new char[kMiB]);
  }).join();
  const std::int64_t held = sinceBaseline(base);
  EXPECT_GE(held, static_cast<std::int64_t>(kBuffers * kMiB));
  EXPECT_LE(held, static_cast<std::int64_t>(kBuffers * kMiB + 256 * 1024));
  const std::uint64_t heldMegabytes = reportedMegabytes();
  EXPECT_GE(heldMegabytes, baseMegabytes + kBuffers);
  EXPECT_LE(heldMegabytes, baseMegabytes + kBuffers + 1);

  for (char* b : buffers) delete[] static_cast<char*>(escape(b));
  const std::int64_t after = sinceBaseline(base);
  EXPECT_LE(after, 64 * 1024);
  EXPECT_GE(after, -64 * 1024);
}

struct Entry {
  const char* name;
  void* (*allocate)(std::size_t n);
  void (*release)(void* p);
};

void release(void* p) {
  free(p);
}

const Entry kEntries[] = {
    {"malloc", [](std::size_t n) { return malloc(n); }, release},
    {"calloc", [](std::size_t n) { return calloc(n / 16, 16); }, release},
    {"reallocarray of null", [](std::size_t n) { return reallocarray(nullptr, n / 8, 8); },
     release},
    // C11 wants the size a multiple of the alignment; AddressSanitizer holds to it.
    {"aligned_alloc", [](std::size_t n) { return aligned_alloc(4096, (n + 4095) & ~4095); },
     release},
    {"posix_memalign",
     [](std::size_t n) {
       void* p = nullptr;
       return posix_memalign(&p, 64, n) == 0 ? p : nullptr;
     },
     release},
    {"memalign", [](std::size_t n) { return memalign(256, n); }, release},
    {"valloc", [](std::size_t n) { return valloc(n); }, release},
    {"pvalloc", [](std::size_t n) { return pvalloc(n); }, release},
    // glibc allocates for strdup by calling malloc through its symbol table.
    {"strdup",
     [](std::size_t n) {
       std::string s(n - 1, 'x');
       return static_cast<void*>(strdup(s.c_str()));
     },
     release},
    {"new[]", [](std::size_t n) { return static_cast<void*>(new char[n]); },
     [](void* p) { delete[] static_cast<char*>(p); }},
    {"aligned new", [](std::size_t n) { return ::operator new (n, std::align_val_t{256}); },
     [](void* p) { ::operator delete (p, std::align_val_t{256}); }},
};

// A size from the arena's bins and one above the 128 KiB at which glibc maps a
// block of its own.
TEST(HeapFigure, EveryEntryPointIsCountedAndReleased) {
  for (const Entry& e : kEntries) {
    for (std::size_t n : {std::size_t{4000}, std::size_t{300} * 1024}) {
      SCOPED_TRACE(std::string(e.name) + " of " + std::to_string(n));
      const std::uint64_t base = allocstats::LiveBytes();
      void* p = escape(e.allocate(n));
      ASSERT_NE(p, nullptr);
      const std::int64_t held = sinceBaseline(base);
      e.release(escape(p));
      const std::int64_t after = sinceBaseline(base);
      EXPECT_GE(held, static_cast<std::int64_t>(n));
      EXPECT_LE(held, upperBound(n));
      EXPECT_LE(after, 512);
      EXPECT_GE(after, -512);
    }
  }
}

// Growing and shrinking in place, across the mapping threshold and back, and
// the release that realloc(p, 0) is in glibc and both sanitizers.
TEST(HeapFigure, ReallocFollowsTheBlock) {
  const std::uint64_t base = allocstats::LiveBytes();
  void* p = escape(realloc(nullptr, 100));
  ASSERT_NE(p, nullptr);
  for (std::size_t n : {std::size_t{5000}, std::size_t{200} * 1024, std::size_t{8000},
                        std::size_t{600} * 1024, std::size_t{3000}}) {
    SCOPED_TRACE(n);
    void* q = escape(realloc(p, n));
    ASSERT_NE(q, nullptr);
    p = q;
    const std::int64_t held = sinceBaseline(base);
    EXPECT_GE(held, static_cast<std::int64_t>(n));
    EXPECT_LE(held, upperBound(n));
  }
  // Requests too large for any allocator fail and leave the block counted:
  // past PTRDIFF_MAX on every width (PTRDIFF_MAX itself is 2 GiB on 32-bit
  // hosts, which an allocator may serve), and an array whose size overflows.
  // Should one succeed after all, the block has moved and the old pointer is
  // gone: the test goes on with the new one.
  volatile std::size_t tooLarge = SIZE_MAX - 4096;
  void* q = escape(realloc(p, tooLarge));
  EXPECT_EQ(q, nullptr);
  if (q != nullptr) p = q;
  for (std::size_t size : {std::size_t{tooLarge}, SIZE_MAX / 2}) {
    SCOPED_TRACE(size);
    q = escape(reallocarray(p, 3, size));
    EXPECT_EQ(q, nullptr);
    if (q != nullptr) p = q;
  }
  EXPECT_GE(sinceBaseline(base), 3000);
  EXPECT_LE(sinceBaseline(base), upperBound(3000));

  EXPECT_EQ(realloc(p, 0), nullptr);
  const std::int64_t after = sinceBaseline(base);
  EXPECT_LE(after, 512);
  EXPECT_GE(after, -512);
}

// Steps that the workers take together, each opened by the test's thread.
class Phases {
 public:
  explicit Phases(int workers) : workers_(workers) {}

  // A worker: waits until the given phase (1, 2, ...) is open.
  void waitFor(int phase) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return phase_ >= phase; });
  }
  // A worker: has started (before phase 1), or done its part of the open phase.
  void arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // The test: waits until every worker has arrived.
  void awaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ == workers_; });
    arrived_ = 0;
  }
  // The test: opens the next phase.
  void open() {
    std::lock_guard lock(mu_);
    ++phase_;
    cv_.notify_all();
  }

 private:
  const int workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int phase_ = 0;
  int arrived_ = 0;
};

// More threads than a count of per-thread slots is likely to have, so that
// some share a slot and update it at the same moment; each frees the blocks
// that its neighbour allocated.
TEST(HeapFigure, BlocksAllocatedOnOneThreadAndFreedOnAnotherSumUp) {
  constexpr int kThreads = 80;
  constexpr int kBlocks = 200;
  constexpr int kRounds = 3;
  auto size = [](int t, int i) { return std::size_t(16 + (t * 131 + i * 977) % 4000); };
  std::vector<std::vector<void*>> held(kThreads);
  for (auto& h : held) h.reserve(kBlocks);
  std::size_t requested = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kBlocks; ++i) requested += size(t, i);

  Phases phases(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      phases.arrive();
      for (int r = 0; r < kRounds; ++r) {
        phases.waitFor(1 + 2 * r);
        for (int i = 0; i < kBlocks; ++i) held[t].push_back(escape(malloc(size(t, i))));
        phases.arrive();
        phases.waitFor(2 + 2 * r);
        auto& theirs = held[(t + 1) % kThreads];
        for (void* p : theirs) free(p);
        theirs.clear();
        phases.arrive();
      }
      phases.waitFor(1 + 2 * kRounds);
    });
  }

  // A thread's start and end move blocks of their own (AddressSanitizer's
  // runtime frees some as a thread starts); they are kept out of the figures.
  phases.awaitAll();
  const std::uint64_t base = allocstats::LiveBytes();
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    phases.open();
    phases.awaitAll();
    const std::int64_t whileHeld = sinceBaseline(base);
    EXPECT_GE(whileHeld, static_cast<std::int64_t>(requested));
    EXPECT_LE(whileHeld, upperBound(requested));
    phases.open();
    phases.awaitAll();
    const std::int64_t after = sinceBaseline(base);
    EXPECT_LE(after, 4096);
    EXPECT_GE(after, -4096);
  }
  phases.open();
  for (auto& t : threads) t.join();
  for (const auto& h : held) EXPECT_TRUE(h.empty());
}

}  // namespace
