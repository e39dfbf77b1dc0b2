// The tests' main as CTest sees it: a failed suite set-up is a failure whose
// output matches neither skip pattern; a skip matches both and exits 0.
#include <gtest/gtest.h>

#include <string>

#include "dockerclient/fake_docker.hpp"
#include "support/target.hpp"

#ifndef HOSTAGENT_TESTMAIN_PROBE
#error "HOSTAGENT_TESTMAIN_PROBE must name the probe program"
#endif
#ifndef HOSTAGENT_SKIPPED_LINE
#error "HOSTAGENT_SKIPPED_LINE must be the skip pattern CTest is given"
#endif

namespace {

// Runs the probe program once per test, with a filter that picks one case, and judges main by the
// exit status and the printed text. TargetCommand puts the emulator's words, if there are any,
// before the program, and probe returns what RunShell reports.
struct ProbeRun {
  int status;
  std::string output;
};

ProbeRun probe(const std::string& filter) {
  std::string command;
  for (const std::string& word : testsupport::TargetCommand(HOSTAGENT_TESTMAIN_PROBE))
    command += "'" + word + "' ";
  ProbeRun r;
  r.status = fakedocker::RunShell(command + "--gtest_filter=" + filter, &r.output);
  return r;
}

TEST(TestMain, AFailedSuiteSetUpIsAFailureAndNoSkip) {
  ProbeRun r = probe("BrokenSetUp.*");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(HOSTAGENT_SKIPPED_LINE), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[ NOT RUN  ] BrokenSetUp.NeverRuns"), std::string::npos) << r.output;
  // The failure belongs to the suite and to no single test, so the printer finds it in the suite's
  // ad hoc result.
  EXPECT_NE(r.output.find("[  FAILED  ] BrokenSetUp: its set-up or tear-down"), std::string::npos)
      << r.output;
}

TEST(TestMain, ASkipMatchesBothPatternsAndExitsZero) {
  ProbeRun r = probe("Probe.Skips");
  EXPECT_EQ(r.status, 0) << r.output;
  // Nothing has failed here, so GoogleTest's own printer writes this line; main adds the other
  // after RUN_ALL_TESTS returns 0.
  EXPECT_NE(r.output.find("[  SKIPPED ] Probe.Skips"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(HOSTAGENT_SKIPPED_LINE), std::string::npos) << r.output;
}

TEST(TestMain, APassPrintsNoSkipLine) {
  ProbeRun r = probe("Probe.Passes");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find(HOSTAGENT_SKIPPED_LINE), std::string::npos) << r.output;
}

}  // namespace
