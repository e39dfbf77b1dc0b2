// Which thread keeps which connections: gathered while light, spread once full.
#include "httpserver/detail/balance.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using httpserver::ChooseMove;
using httpserver::kFullPermille;
using httpserver::kLightPermille;
using httpserver::kSparePermille;
using httpserver::Move;
using httpserver::ThreadLoad;

TEST(BalanceTest, ChoosesTheMove) {
  struct Case {
    const char* name;
    std::vector<ThreadLoad> loads;
    std::size_t self;
    Move want;
  };
  const Case cases[] = {
      {"light threads gather on the first", {{100, 2}, {100, 2}}, 1, {0, 2}},
      {"the first keeps what it has", {{100, 2}, {100, 2}}, 0, {0, 0}},
      {"gathers on the first light one before it", {{600, 9}, {100, 3}, {100, 3}}, 2, {1, 3}},
      {"not onto a thread that would be no longer light",
       {{kLightPermille - 100, 4}, {100, 4}},
       1,
       {0, 0}},
      {"not onto a thread that never ran", {{0, 0, false}, {100, 4}}, 1, {0, 0}},
      {"a thread in between keeps its connections", {{400, 5}, {300, 5}}, 1, {0, 0}},
      {"a full thread gives half its surplus", {{kFullPermille, 60}, {100, 4}}, 0, {1, 28}},
      {"to the least busy thread with time to spare",
       {{1000, 30}, {kSparePermille, 2}, {300, 10}},
       0,
       {2, 10}},
      {"of equally busy ones, the one with fewest", {{1000, 30}, {0, 8}, {0, 4}}, 0, {2, 13}},
      {"not to a thread without time to spare", {{1000, 40}, {kSparePermille + 1, 2}}, 0, {0, 0}},
      {"not to a thread that never ran", {{1000, 40}, {0, 0, false}}, 0, {0, 0}},
      {"no surplus, no move", {{1000, 11}, {700, 10}}, 0, {0, 0}},
      {"one connection does not move", {{1000, 1}, {0, 0}}, 0, {0, 0}},
      {"nothing to give", {{0, 0}, {0, 0}}, 1, {0, 0}},
      {"a full thread later in the list spreads too", {{0, 0}, {1000, 64}}, 1, {0, 32}},
  };
  for (const Case& c : cases) {
    const Move got = ChooseMove(c.self, c.loads.data(), c.loads.size());
    EXPECT_EQ(got.count, c.want.count) << c.name;
    if (c.want.count > 0) {
      EXPECT_EQ(got.to, c.want.to) << c.name;
    }
  }
}

// After either move, the loads that result call for no move back: the
// receiving thread of a gathering is not full, and the two threads of a
// spreading are not light together.
TEST(BalanceTest, AMoveIsNotUndone) {
  for (int a = 0; a < kLightPermille; a += 10) {
    for (int b = 0; a + b < kLightPermille; b += 10) {
      const int gathered = a + b;
      EXPECT_LT(gathered, kFullPermille);
      const ThreadLoad after[] = {{gathered, 20}, {0, 0}};
      EXPECT_EQ(ChooseMove(0, after, 2).count, 0) << a << " " << b;
    }
  }
  for (int other = 0; other <= kSparePermille; other += 10) {
    // A full thread's work, split, keeps both at least half full.
    const int each = (kFullPermille + other) / 2;
    const ThreadLoad after[] = {{each, 30}, {each, 30}};
    EXPECT_EQ(ChooseMove(1, after, 2).count, 0) << other;
    EXPECT_EQ(ChooseMove(0, after, 2).count, 0) << other;
  }
}

}  // namespace
