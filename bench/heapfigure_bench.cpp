// The cost of the health report's heap figure: glibc's mallinfo2, which walks
// every free chunk of every arena under that arena's lock, against the count
// kept at the allocator (allocstats); on a fresh heap and on one fragmented
// the way a burst of connections leaves it; what the count adds to each
// malloc/free pair; and how fast another thread allocates while figures are
// read.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "allocstats/allocstats.hpp"

extern "C" void* __libc_malloc(std::size_t n) noexcept;
extern "C" void __libc_free(void* p) noexcept;

namespace {

// 50,000 small blocks of mixed sizes with every other one freed: no freed
// block has a free neighbour to merge with, so beyond the few that the thread
// cache keeps, some 25,000 free chunks stay in the arena's bins.
class FragmentedHeap {
 public:
  FragmentedHeap() {
    std::vector<void*> all(50'000);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = malloc(16 + (i * 7919) % 1000);
    kept_.reserve(all.size() / 2);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i % 2)
        free(all[i]);
      else
        kept_.push_back(all[i]);
    }
  }
  ~FragmentedHeap() {
    for (void* p : kept_) free(p);
  }
  FragmentedHeap(const FragmentedHeap&) = delete;
  FragmentedHeap& operator=(const FragmentedHeap&) = delete;

 private:
  std::vector<void*> kept_;
};

std::uint64_t mallinfo2Figure() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
}

std::uint64_t counterFigure() {
  return allocstats::LiveBytes();
}

template <std::uint64_t (*Figure)()>
void BM_Figure(benchmark::State& state) {
  std::optional<FragmentedHeap> heap;
  if (state.range(0)) heap.emplace();
  for (auto _ : state) benchmark::DoNotOptimize(Figure());
}
BENCHMARK(BM_Figure<mallinfo2Figure>)
    ->Name("BM_Figure/mallinfo2")
    ->ArgName("fragmented")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_Figure<counterFigure>)
    ->Name("BM_Figure/counter")
    ->ArgName("fragmented")
    ->Arg(0)
    ->Arg(1);

// One malloc/free pair through the counting entry points against the same
// pair straight into glibc. Each thread of a multi-threaded run has a slot of
// its own.
template <bool Counted>
void BM_MallocFree(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if constexpr (Counted) {
      void* p = malloc(n);
      benchmark::DoNotOptimize(p);
      free(p);
    } else {
      void* p = __libc_malloc(n);
      benchmark::DoNotOptimize(p);
      __libc_free(p);
    }
  }
}
BENCHMARK(BM_MallocFree<false>)
    ->Name("BM_MallocFree/glibc")
    ->Arg(64)
    ->Arg(1024)
    ->Threads(1)
    ->Threads(4);
BENCHMARK(BM_MallocFree<true>)
    ->Name("BM_MallocFree/counted")
    ->Arg(64)
    ->Arg(1024)
    ->Threads(1)
    ->Threads(4);

// Batches of 64 blocks of 256 bytes, allocated and then freed, on a
// fragmented heap while another thread reads a figure every 5 us (as the
// agent would at 200,000 reports a second), or back to back when one takes
// longer than that. The thread cache holds 7 blocks of a size, so most of
// each batch takes the arena's lock, which mallinfo2 holds while it walks.
// Arg 0 runs without the reading thread.
template <std::uint64_t (*Figure)()>
void BM_AllocWhileReporting(benchmark::State& state) {
  FragmentedHeap heap;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> figures{0};
  std::optional<std::thread> reader;
  if (state.range(0)) {
    reader.emplace([&] {
      using Clock = std::chrono::steady_clock;
      auto next = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(Figure());
        figures.fetch_add(1, std::memory_order_relaxed);
        next += std::chrono::microseconds(5);
        while (Clock::now() < next && !stop.load(std::memory_order_relaxed)) {
        }
      }
    });
  }
  void* batch[64];
  for (auto _ : state) {
    for (void*& p : batch) p = malloc(256);
    benchmark::DoNotOptimize(batch);
    for (void* p : batch) free(p);
  }
  stop.store(true);
  if (reader) reader->join();
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["figures/s"] =
      benchmark::Counter(static_cast<double>(figures.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocWhileReporting<mallinfo2Figure>)
    ->Name("BM_AllocWhileReporting/mallinfo2")
    ->ArgName("reader")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK(BM_AllocWhileReporting<counterFigure>)
    ->Name("BM_AllocWhileReporting/counter")
    ->ArgName("reader")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();

// The figure once 64 threads have allocated, so that every slot is read.
void BM_FigureAllSlotsTaken(benchmark::State& state) {
  for (int i = 0; i < 64; ++i) {
    std::thread([] {
      void* p = malloc(32);
      benchmark::DoNotOptimize(p);
      free(p);
    }).join();
  }
  for (auto _ : state) benchmark::DoNotOptimize(allocstats::LiveBytes());
}
BENCHMARK(BM_FigureAllSlotsTaken);

}  // namespace

BENCHMARK_MAIN();
