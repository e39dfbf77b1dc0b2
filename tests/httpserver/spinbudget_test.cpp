// How a loop's poll before sleeping follows the gaps between its events.
#include "httpserver/spinbudget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using httpserver::SpinBudget;
constexpr std::int64_t kStart = SpinBudget::kStartNs;
constexpr std::int64_t kMax = SpinBudget::kMaxNs;
constexpr std::int64_t kLong = 1'000'000'000;  // a second asleep
static_assert(kMax == 8 * kStart, "the cases below double three times from the start");

// Budgets after each gap of `gaps`, from a new loop's.
std::vector<std::int64_t> budgets(const std::vector<std::int64_t>& gaps) {
  SpinBudget b;
  std::vector<std::int64_t> out;
  for (std::int64_t g : gaps) {
    // The budget is read after the gap is reported, so the result has one entry per gap and a new
    // loop's own budget is not among them.
    b.Waited(g);
    out.push_back(b.Ns());
  }
  return out;
}

TEST(SpinBudgetTest, FollowsTheGaps) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> gaps;
    std::vector<std::int64_t> want;
  };
  // Each case starts from a budget of 0. In the last one kMax exceeds it and lifts it to kStart;
  // kMax + 1 is then past the most, so the budget is halved, and below kStart that means 0.
  const Case cases[] = {
      {"events that were ready at once leave it at nothing", {0, 0, 0}, {0, 0, 0}},
      {"an idle loop never polls", {kLong, kLong}, {0, 0}},
      {"short gaps grow it, doubling, up to the most",
       {kMax, kMax, kMax, kMax, kMax},
       {kStart, 2 * kStart, 4 * kStart, kMax, kMax}},
      {"a gap just over the budget grows it by one step",
       {kStart + 1, 2 * kStart + 1},
       {kStart, 2 * kStart}},
      {"gaps that the poll catches change nothing",
       {kMax, 1, kStart, kStart},
       {kStart, kStart, kStart, kStart}},
      {"a gap longer than the most halves it, then it stops",
       {kMax, kMax, kMax, kMax, kLong, kLong, kLong, kLong},
       {kStart, 2 * kStart, 4 * kStart, kMax, kMax / 2, kMax / 4, kStart, 0}},
      {"just over the most counts as long", {kMax, kMax + 1}, {kStart, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budgets(c.gaps), c.want) << c.name;
  }
}

TEST(SpinBudgetTest, NeverPollsLongerThanTheMost) {
  SpinBudget b;
  EXPECT_EQ(b.Ns(), 0) << "a new loop sleeps at once";
  for (int i = 0; i < 64; ++i) {
    // Every third gap is long and shrinks the budget; the others are 1 ns over it and grow it.
    // Once it stands at kMax, that gap is kMax + 1 and counts as long too, so growth is also tried
    // at the limit.
    b.Waited(i % 3 == 0 ? kLong : b.Ns() + 1);
    EXPECT_LE(b.Ns(), kMax);
    // No budget lies between 0 and kStart.
    EXPECT_TRUE(b.Ns() == 0 || b.Ns() >= kStart) << b.Ns();
  }
}

}  // namespace
