// Internal to allocstats: the count that counter.cpp keeps at the malloc
// family's entry points, and whether this build may keep it at all.
#pragma once

#include <cstdint>

// A sanitizer's runtime defines malloc and free itself and keeps its own
// count of live bytes; a second definition in the program would replace its
// allocator, and with it the sanitizer's checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCSTATS_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ALLOCSTATS_SANITIZER_OWNS_MALLOC 1
#endif
#endif
#ifndef ALLOCSTATS_SANITIZER_OWNS_MALLOC
#define ALLOCSTATS_SANITIZER_OWNS_MALLOC 0
#endif

namespace allocstats::detail {

#if !ALLOCSTATS_SANITIZER_OWNS_MALLOC
// Sum of the per-thread counts, at least 0.
std::uint64_t countedBytes() noexcept;
// The count of the calling thread's slot: what the blocks that this thread
// allocated and freed through the counting entry points add up to, and, past
// 64 threads, those of the threads that share its slot.
std::int64_t threadBytes() noexcept;
#endif

}  // namespace allocstats::detail
