// The main of every GoogleTest program here: GoogleTest's own, plus one line
// when tests were skipped and nothing failed. CTest reads that line, and only
// that line, as "skipped" (tests/CMakeLists.txt). GoogleTest's own
// "[  SKIPPED ]" cannot serve: it is also printed for the tests that a failed
// suite set-up never ran, in a program that then exits 1, and such a failure
// must never pass for a skip.
#include <gtest/gtest.h>

#include <cstdio>

#ifndef HOSTAGENT_SKIPPED_LINE
#error "HOSTAGENT_SKIPPED_LINE must be the skip pattern CTest is given"
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && !run.Failed() && run.skipped_test_count() > 0) {
    std::fputs(HOSTAGENT_SKIPPED_LINE "\n", stdout);
    std::fflush(stdout);
  }
  return status;
}
