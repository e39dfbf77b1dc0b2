// Eight bytes at a time: the tests that let a scan pass over a whole word of
// text when none of its bytes needs a closer look. Each gives a mark, the
// high bit, on the bytes it finds. A borrow may also mark a byte after a
// found one, never one before it, so a word is clean exactly when no byte is
// marked, and on a little-endian machine the lowest mark is the first find.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wordscan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Load reads the eight bytes at `p`, in the machine's order.
inline std::uint64_t Load(const void* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Equal marks the bytes of `w` that are `c`.
constexpr std::uint64_t Equal(std::uint64_t w, unsigned char c) noexcept {
  const std::uint64_t x = w ^ (c * kOnes);
  return (x - kOnes) & ~x & kHighBits;
}

// Below marks the bytes of `w` under `n`, which is at most 0x80; bytes from
// 0x80 up are never marked.
constexpr std::uint64_t Below(std::uint64_t w, unsigned char n) noexcept {
  return (w - n * kOnes) & ~w & kHighBits;
}

// FirstMarked is how many bytes come before the first marked one: 8 when
// none is marked. A big-endian machine gets 0 for any mark, so that its
// callers look at the bytes one by one.
inline std::size_t FirstMarked(std::uint64_t marks) noexcept {
  if (marks == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return 0;
  }
}

}  // namespace wordscan
