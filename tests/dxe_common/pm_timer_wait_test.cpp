#include "tests/dxe_common/dxe_core_board.h"

namespace {

constexpr uint32_t kMask = 0xFFFFFF;
// Half the 24-bit range. The wait accepts elapsed counts from 364 to 2^23 + 363; anything above is
// taken as not there yet.
constexpr uint32_t kHalf = 0x800000;

class PmTimerWaitTest : public DxeBoard {};

// Ticks from the start reading, as the 24-bit count sees them.
uint32_t Elapsed(uint32_t start, uint32_t now) { return (now - start) & kMask; }

TEST_F(PmTimerWaitTest, EndsAtTheFirstReadingAtLeast364TicksOn) {
  // The readings are the start plus the steps needed to reach 364: 7 per read takes 52 steps, so
  // 53. For 2^23 + 364 the first step is refused, and the second wraps to 728, giving 3.
  struct Case {
    const char *what;
    uint32_t start, advance, upper;
    size_t reads;  // start reading included
  } cases[] = {
      {"one tick per read: 363 continues, 364 ends", 0x000100, 1, 0, 365},
      {"256 below the wrap: ends at 108", 0xFFFF00, 1, 0, 365},
      {"upper bits set", 0x123456, 1, 0xFF, 365},
      {"363 continues, 726 ends", 0, 363, 0, 3},
      {"121 per read: 363 continues, 484 ends", 0, 121, 0, 5},
      {"7 per read across the wrap, upper bits set", 0xFFFFF0, 7, 0x5A, 53},
      {"2^23 + 363 ahead counts as reached", 0, kHalf + 363, 0, 2},
      {"2^23 + 364 ahead counts as not yet", 0, kHalf + 364, 0, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    machine.trace.clear();
    machine.pauseCount = 0;
    timer.reads = 0;
    timer.count = c.start;
    timer.advancePerRead = c.advance;
    timer.upperBits = c.upper;
    StartupPmTimerWait();

    auto counts = TimerCounts();
    ASSERT_EQ(counts.size(), c.reads);
    EXPECT_EQ(timer.reads, c.reads);
    EXPECT_EQ(machine.pauseCount, c.reads - 2) << "a pause between readings, none after the last";
    uint32_t start = counts.front();
    uint32_t last = Elapsed(start, counts.back());
    EXPECT_GE(last, 364u);
    EXPECT_LE(last, kHalf + 363);
    // Leaves out the start and the last reading: none of those between may have been a valid end.
    for (size_t i = 1; i + 1 < counts.size(); i++) {
      uint32_t e = Elapsed(start, counts[i]);
      EXPECT_TRUE(e < 364 || e > kHalf + 363) << "reading " << i << " was already enough";
    }
  }
  // The wrap case stops on the count the arithmetic promises.
  timer.count = 0xFFFF00;
  timer.advancePerRead = 1;
  timer.upperBits = 0;
  machine.trace.clear();
  StartupPmTimerWait();
  auto counts = TimerCounts();
  ASSERT_GE(counts.size(), 2u);
  // From 0xFFFF00, 363 ticks wrap to 107 and 364 to 108.
  EXPECT_EQ(counts[counts.size() - 2], 107u);
  EXPECT_EQ(counts.back(), 108u);
}

TEST_F(PmTimerWaitTest, InterruptsMaskedForTheWaitAndRestoredAfter) {
  for (bool enabledBefore : {true, false}) {
    SCOPED_TRACE(enabledBefore);
    machine.interruptsEnabled = enabledBefore;
    machine.interruptFlagChanges = 0;
    machine.trace.clear();
    StartupPmTimerWait();

    EXPECT_EQ(machine.interruptsEnabled, enabledBefore);
    // Masking and restoring make two changes; if interrupts were already off, neither call changes
    // the flag.
    EXPECT_EQ(machine.interruptFlagChanges, enabledBefore ? 2u : 0u);
    // Flags read, then masked, then the first timer reading.
    size_t flags = FirstCall("ReadFlags");
    size_t masked = FirstCall("DisableInterrupts");
    size_t firstRead = machine.trace.FirstIndex([](auto &e) { return e.kind == sim::TraceKind::IoRead; });
    size_t lastRead = LastTimerRead();
    EXPECT_LT(flags, masked);
    EXPECT_LT(masked, firstRead);
    // Nothing unmasks during the readings; one restoring call follows them.
    std::vector<std::string> callsAfter;
    for (size_t i = masked + 1; i < machine.trace.size(); i++) {
      auto &e = machine.trace[i];
      if (e.kind != sim::TraceKind::Call) continue;
      EXPECT_GT(i, lastRead) << e.ToString();
      callsAfter.push_back(e.name);
    }
    EXPECT_EQ(callsAfter,
              std::vector<std::string>{enabledBefore ? "EnableInterrupts" : "DisableInterrupts"});
  }
}

TEST_F(PmTimerWaitTest, BrokenTimerEndsTheWaitAfterAMillionReads) {
  // With no trace to inspect, the timer's own counter has to show the number of readings.
  machine.tracing = false;  // a million readings
  for (bool absent : {false, true}) {
    SCOPED_TRACE(absent ? "absent, reads all ones" : "stuck");
    timer.reads = 0;
    timer.count = 0x4242;
    // The count never moves, so the elapsed time stays 0 and only the limit on readings can end
    // the wait.
    timer.advancePerRead = 0;
    timer.absent = absent;
    machine.interruptsEnabled = true;
    StartupPmTimerWait();
    EXPECT_EQ(timer.reads, 1000000u);
    EXPECT_TRUE(machine.interruptsEnabled);
  }
}

}  // namespace
