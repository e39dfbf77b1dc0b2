// A program that holds many small blocks and says what the heap figure
// made of them, and whether it came from the count: built static, once with
// the link options that route the malloc family to the count and once
// without (see CMakeLists.txt), for heaplink_test.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "allocstats/allocstats.hpp"

int main() {
  constexpr int kBlocks = 25'000;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  const std::uint64_t base = allocstats::LiveBytes();
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(::malloc(128));
  const std::uint64_t held = allocstats::LiveBytes() - base;
  ::printf("counting=%d held=%llu\n", allocstats::Counting() ? 1 : 0,
           static_cast<unsigned long long>(held));
  for (void* b : blocks) ::free(b);
  return 0;
}
