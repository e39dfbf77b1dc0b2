// The bytes this process holds in live allocations, counted where the
// allocations are made, so that reading the figure costs the same however
// large or fragmented the heap has grown and waits for no allocator lock.
#pragma once

#include <cstdint>

namespace allocstats {

// Bytes in the blocks that are allocated now and not yet freed, each as large
// as the allocator made it (malloc_usable_size: what was asked for, rounded
// up to the allocator's granule). Read afresh on every call, from any thread,
// at any time; it takes no lock that an allocation takes.
//
// Where the process is built without the count (see allocstats.cpp), this
// falls back to glibc's mallinfo2, whose time grows with the number of free
// chunks and which holds each arena's lock meanwhile.
std::uint64_t LiveBytes() noexcept;

// Whether LiveBytes comes from a count kept at the allocator (this library's,
// or a sanitizer's, which owns malloc in sanitized builds) rather than from
// the mallinfo2 fallback.
bool Counting() noexcept;

}  // namespace allocstats
