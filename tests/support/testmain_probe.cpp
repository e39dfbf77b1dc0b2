// Run by testmain_test: a suite whose set-up fails, a test that skips and one
// that passes, each picked with --gtest_filter.
#include <gtest/gtest.h>

namespace {

class BrokenSetUp : public testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the suite's set-up fails"; }
};

TEST_F(BrokenSetUp, NeverRuns) {}

TEST(Probe, Skips) {
  GTEST_SKIP() << "a named cause";
}

TEST(Probe, Passes) {}

}  // namespace
