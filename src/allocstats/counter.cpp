// The malloc family of the program, counting: each entry point forwards to
// glibc's allocator under its exported __libc_* name and adds the usable size
// of every block it hands out, or subtracts it before the block goes back.
//
// Two ways in, one body each:
// - Dynamic executables: malloc, free and the rest defined here are the
//   program's own, and glibc, libstdc++ and OpenSSL, which call them by name
//   through their symbol tables, resolve to them (glibc supports replacing its
//   malloc so). They are weak aliases: in a static link libc.a's malloc.o
//   defines malloc, free and realloc strongly, and then glibc's take over
//   without a clash.
// - Static executables: the linker's --wrap (allocstats/CMakeLists.txt) sends
//   every reference to malloc, from our objects and from libc.a, libstdc++.a,
//   libcrypto.a and Boost alike, to __wrap_malloc. libc.a calls only malloc,
//   calloc, realloc and free by name from outside malloc.o, and none of its
//   members calls a __libc_* allocator name, so nothing bypasses the count.
// Both forward to the __libc_* names, never to __real_*: in a dynamic
// executable __real_malloc would resolve to the malloc defined here.
//
// Nothing in here allocates or locks: the first allocation of a thread takes
// a slot index with one fetch_add, and the index lives in initial-exec TLS,
// which needs no allocation to reach (general-dynamic TLS could call malloc).
#include "allocstats/counter.hpp"

#if !ALLOCSTATS_SANITIZER_OWNS_MALLOC

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t n) noexcept;
void __libc_free(void* p) noexcept;
void* __libc_calloc(size_t nmemb, size_t size) noexcept;
void* __libc_realloc(void* p, size_t n) noexcept;
void* __libc_memalign(size_t alignment, size_t n) noexcept;
void* __libc_valloc(size_t n) noexcept;
void* __libc_pvalloc(size_t n) noexcept;
}

namespace allocstats::detail {
namespace {

// More slots than the agent has threads on most hosts (one per usable
// processor, plus main); beyond that threads share slots, which stays exact
// because every update is an atomic add. 64 slots of one cache line each are
// 4 KiB, and a report reads only the slots taken so far.
constexpr unsigned kSlots = 64;

// A lock inside malloc is what this replaces.
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

struct alignas(64) Slot {
  std::atomic<std::int64_t> bytes{0};
};

constinit Slot gSlots[kSlots];
// 64 bits, so that it never wraps back to a count of slots that leaves some unread.
alignas(64) constinit std::atomic<std::uint64_t> gThreadsSeen{0};

// The thread's slot index plus one; 0 until its first allocation.
__attribute__((tls_model("initial-exec"))) constinit thread_local unsigned tSlot = 0;

inline std::atomic<std::int64_t>& mySlot() noexcept {
  unsigned s = tSlot;
  if (__builtin_expect(s == 0, 0)) {
    s = static_cast<unsigned>(gThreadsSeen.fetch_add(1, std::memory_order_relaxed) % kSlots) + 1;
    tSlot = s;
  }
  return gSlots[s - 1].bytes;
}

// A slot may go negative (a block freed on another thread than the one that
// allocated it); only the sum means anything.
inline void count(std::int64_t delta) noexcept {
  mySlot().fetch_add(delta, std::memory_order_relaxed);
}

inline std::int64_t usable(void* p) noexcept {
  return static_cast<std::int64_t>(::malloc_usable_size(p));
}

inline void* counted(void* p) noexcept {
  if (p) count(usable(p));
  return p;
}

}  // namespace

std::uint64_t countedBytes() noexcept {
  std::uint64_t taken = gThreadsSeen.load(std::memory_order_relaxed);
  if (taken > kSlots) taken = kSlots;
  std::int64_t sum = 0;
  for (std::uint64_t i = 0; i < taken; ++i) sum += gSlots[i].bytes.load(std::memory_order_relaxed);
  // The slots are read one after another while other threads go on: a free
  // can be seen without the allocation it undoes, so a sum near zero can
  // come out negative for a moment.
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

std::int64_t threadBytes() noexcept {
  return mySlot().load(std::memory_order_relaxed);
}

}  // namespace allocstats::detail

using allocstats::detail::count;
using allocstats::detail::counted;
using allocstats::detail::usable;

extern "C" {

void* __wrap_malloc(size_t n) noexcept {
  return counted(__libc_malloc(n));
}

void __wrap_free(void* p) noexcept {
  if (p) count(-usable(p));
  __libc_free(p);
}

void* __wrap_calloc(size_t nmemb, size_t size) noexcept {
  return counted(__libc_calloc(nmemb, size));
}

void* __wrap_realloc(void* p, size_t n) noexcept {
  const std::int64_t before = p ? usable(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q) {
    count(usable(q) - before);
  } else if (p && n == 0) {
    count(-before);  // glibc frees the block and returns null
  }                  // else it failed and the block is untouched
  return q;
}

void* __wrap_reallocarray(void* p, size_t nmemb, size_t size) noexcept {
  size_t n;
  if (__builtin_mul_overflow(nmemb, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __wrap_realloc(p, n);
}

void* __wrap_memalign(size_t alignment, size_t n) noexcept {
  return counted(__libc_memalign(alignment, n));
}

// Up to glibc 2.37 aligned_alloc is memalign under another name; from 2.38
// on it refuses an alignment that is not a power of two.
void* __wrap_aligned_alloc(size_t alignment, size_t n) noexcept {
#if __GLIBC_PREREQ(2, 38)
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
#endif
  return counted(__libc_memalign(alignment, n));
}

int __wrap_posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  // As glibc checks: a power of two that is a multiple of sizeof(void*).
  if (alignment % sizeof(void*) != 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = counted(p);
  return 0;
}

void* __wrap_valloc(size_t n) noexcept {
  return counted(__libc_valloc(n));
}

void* __wrap_pvalloc(size_t n) noexcept {
  return counted(__libc_pvalloc(n));
}

// The names glibc and the other shared objects call. malloc_usable_size stays
// glibc's: every block is one of glibc's.
#define ALLOCSTATS_WEAK_ALIAS(name) __attribute__((weak, alias("__wrap_" #name)))
void* malloc(size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(malloc);
void free(void* p) noexcept ALLOCSTATS_WEAK_ALIAS(free);
void* calloc(size_t nmemb, size_t size) noexcept ALLOCSTATS_WEAK_ALIAS(calloc);
void* realloc(void* p, size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(realloc);
void* reallocarray(void* p, size_t nmemb, size_t size) noexcept ALLOCSTATS_WEAK_ALIAS(reallocarray);
void* memalign(size_t alignment, size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(memalign);
void* aligned_alloc(size_t alignment, size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(aligned_alloc);
int posix_memalign(void** out, size_t alignment, size_t n) noexcept
    ALLOCSTATS_WEAK_ALIAS(posix_memalign);
void* valloc(size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(valloc);
void* pvalloc(size_t n) noexcept ALLOCSTATS_WEAK_ALIAS(pvalloc);
#undef ALLOCSTATS_WEAK_ALIAS

}  // extern "C"

#endif  // !ALLOCSTATS_SANITIZER_OWNS_MALLOC
