// The main of every GoogleTest program here. CTest reports a test "Skipped"
// when its output matches a skip pattern, whatever the exit status: the
// pattern that gtest_discover_tests adds, GoogleTest's "[  SKIPPED ]", and
// ours (tests/CMakeLists.txt), the one line printed here when tests were
// skipped and nothing failed. GoogleTest also marks skipped the tests that a
// failed suite set-up never ran, and prints "[  SKIPPED ]" for them in a
// program that then exits 1; such a failure must never pass for a skip, so
// the printer below names those tests and that run's summary otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#ifdef HOSTAGENT_OWN_NETWORK
#include <cstring>
#include <string>

#include "support/ownnetwork.hpp"
#endif

#ifndef HOSTAGENT_SKIPPED_LINE
#error "HOSTAGENT_SKIPPED_LINE must be the skip pattern CTest is given"
#endif

namespace {

// GoogleTest's own printer, but for the tests skipped once something has
// failed, and for the summary of a run that failed.
class Printer : public testing::TestEventListener {
 public:
  explicit Printer(testing::TestEventListener* own) : own_(own) {}

  void OnTestProgramStart(const testing::UnitTest& u) override { own_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest& u, int i) override {
    own_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
    own_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
    own_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override { own_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  // Where GoogleTest keeps its older names, its printer listens under them.
  void OnTestCaseStart(const testing::TestCase& s) override {
    own_->OnTestCaseStart(s);
  }
  void OnTestCaseEnd(const testing::TestCase& s) override {
    own_->OnTestCaseEnd(s);
  }
#endif
  void OnTestStart(const testing::TestInfo& t) override {
    own_->OnTestStart(t);
  }
  void OnTestPartResult(const testing::TestPartResult& r) override {
    own_->OnTestPartResult(r);
  }
  void OnTestEnd(const testing::TestInfo& t) override {
    if (t.result()->Skipped() && testing::UnitTest::GetInstance()->Failed()) {
      std::printf("[ NOT RUN  ] %s.%s: not run after a failure (of its suite's set-up, say)\n",
                  t.test_suite_name(), t.name());
      std::fflush(stdout);
      return;
    }
    own_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const testing::TestSuite& s) override {
    own_->OnTestSuiteEnd(s);
  }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
    own_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
    own_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
    if (!u.Failed()) {
      own_->OnTestIterationEnd(u, i);
      return;
    }
    std::printf("[==========] %d tests from %d test suites ran.\n", u.test_to_run_count(),
                u.test_suite_to_run_count());
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    if (u.skipped_test_count() > 0)
      std::printf("[ NOT RUN  ] %d tests, skipped or after a failure.\n", u.skipped_test_count());
    std::printf("[  FAILED  ] %d tests, listed below:\n", u.failed_test_count());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *u.GetTestSuite(s);
      if (suite.ad_hoc_test_result().Failed())
        std::printf("[  FAILED  ] %s: its set-up or tear-down\n", suite.name());
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        if (info.result()->Failed()) std::printf("[  FAILED  ] %s.%s\n", suite.name(), info.name());
      }
    }
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& u) override {
    own_->OnTestProgramEnd(u);
  }

 private:
  std::unique_ptr<testing::TestEventListener> own_;
};

#ifdef HOSTAGENT_OWN_NETWORK
// Whether this run only lists the tests (as gtest_discover_tests does at
// build time): it starts nothing, and needs no namespace.
bool ListsOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return false;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef HOSTAGENT_OWN_NETWORK
  // Before anything can start a thread.
  if (!ListsOnly(argc, argv)) {
    if (const auto failure = testsupport::EnterOwnNetwork(); !failure.text.empty()) {
      std::printf("hostagent-tests: no network namespace of this program's own: %s\n",
                  failure.text.c_str());
      // Any failure but the machine's refusal of user namespaces is one of
      // the set-up; on that refusal these tests do not run.
      if (!failure.onlyRoot) return 1;
      std::puts("hostagent-tests: this machine lets only root make a network namespace");
      std::fputs(HOSTAGENT_SKIPPED_LINE "\n", stdout);
      return 0;
    }
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  if (testing::TestEventListener* own = listeners.default_result_printer()) {
    listeners.Release(own);
    listeners.Append(new Printer(own));
  }
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && !run.Failed() && run.skipped_test_count() > 0) {
    std::fputs(HOSTAGENT_SKIPPED_LINE "\n", stdout);
    std::fflush(stdout);
  }
  return status;
}
