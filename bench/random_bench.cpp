// 16 random bytes, as each request draws them: through the vDSO and through
// the getrandom(2) system call; one thread, and eight at once (each with its
// own state, a cache line from the next).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "reqid/reqid.hpp"
#include "reqid/vdso_getrandom.hpp"
#include "reqid/vdso_getrandom_testing.hpp"

namespace {

namespace vt = reqid::vdso::testing;

void fill16(benchmark::State& state, bool systemCall) {
  if (!systemCall && vt::stateSize() == 0) {
    state.SkipWithError("no getrandom in this process's vDSO");
    return;
  }
  vt::forceSystemCall(systemCall);
  std::array<std::uint8_t, 16> buf;
  for (auto _ : state) {
    if (!reqid::vdso::fill(buf.data(), buf.size())) state.SkipWithError("fill failed");
    benchmark::DoNotOptimize(buf);
  }
  vt::forceSystemCall(false);
}

void BM_Fill16_Vdso(benchmark::State& state) {
  fill16(state, false);
}
BENCHMARK(BM_Fill16_Vdso)->Threads(1)->Threads(8)->UseRealTime();

void BM_Fill16_SystemCall(benchmark::State& state) {
  fill16(state, true);
}
BENCHMARK(BM_Fill16_SystemCall)->Threads(1)->Threads(8)->UseRealTime();

// What a request pays: the identifier from the system source, bits set.
void BM_DrawRequestId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(reqid::Draw(reqid::systemRandom()));
}
BENCHMARK(BM_DrawRequestId);

}  // namespace

BENCHMARK_MAIN();
