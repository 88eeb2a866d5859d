// The program runner sees a sanitizer report whatever status the program
// ends with, and passes a clean run's status and output through.
#include "tests/support/run_program.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

const char *const kProbe = SANITIZER_PROBE;

TEST(RunProgram, PassesACleanRunThrough) {
  testsupport::ProgramRun r = testsupport::RunProgram(kProbe, {"3"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "3\n");
  EXPECT_TRUE(r.sanitizerReport.empty()) << r.sanitizerReport;
}

// Each fault ends the probe with a status, like a refusal's; the run fails anyway.
TEST(RunProgram, FailsTheTestOnEverySanitizersReport) {
  for (const char *fault : {"heap-overflow", "signed-overflow", "leak"}) {
    SCOPED_TRACE(fault);
    static testsupport::ProgramRun r;
    static std::string what;
    what = fault;
    EXPECT_NONFATAL_FAILURE(r = testsupport::RunProgram(kProbe, {what}), "sanitizer report from");
    EXPECT_EQ(r.exit, testsupport::SANITIZER_EXIT);
    EXPECT_NE(r.sanitizerReport.find(std::string(fault) == "leak" ? "LeakSanitizer" : "runtime error"),
              std::string::npos)
        << r.sanitizerReport;
  }
}

}  // namespace
