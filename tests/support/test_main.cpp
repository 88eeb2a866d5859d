// main of the 64-bit test programs: GoogleTest's, and while coverage is
// recorded (BOARD_COVERAGE_DIR), each case's name in BOARD_COVERAGE_CASE, so
// that the emulator's record (sim/emu/coverage_record.h), here or in a boot
// program this case starts, says which case ran which image block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class CoverageCase : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &test) override {
    setenv("BOARD_COVERAGE_CASE", (std::string(test.test_suite_name()) + "." + test.name()).c_str(), 1);
  }
  void OnTestEnd(const testing::TestInfo &) override { unsetenv("BOARD_COVERAGE_CASE"); }
};

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char *dir = std::getenv("BOARD_COVERAGE_DIR"); dir && *dir)
    testing::UnitTest::GetInstance()->listeners().Append(new CoverageCase);
  return RUN_ALL_TESTS();
}
