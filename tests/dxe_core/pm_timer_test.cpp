#include <gtest/gtest.h>

#include "hal/hal.h"
#include "sim/machine.h"
#include "sim/pm_timer.h"

namespace {

TEST(PmTimerTest, CountsIn24BitsAndWraps) {
  sim::Machine machine;
  auto &timer = machine.Add<sim::PmTimer>(machine);
  timer.count = 0xFFFFFE;
  timer.advancePerRead = 1;
  timer.upperBits = 0xA5;
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort), 0xA5FFFFFEu);
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort), 0xA5FFFFFFu);
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort), 0xA5000000u);
  EXPECT_EQ(IoRead8(sim::PmTimer::kPort + 3), 0xA5) << "top byte lane";
  EXPECT_EQ(timer.reads, 4u);

  timer.count = 0x10;
  timer.advancePerRead = 0;  // stuck
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort) & 0xFFFFFF, 0x10u);
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort) & 0xFFFFFF, 0x10u);

  timer.absent = true;
  EXPECT_EQ(IoRead32(sim::PmTimer::kPort), 0xFFFFFFFFu);
  EXPECT_EQ(machine.unmappedAccesses, 0u);
}

TEST(ProcessorFlagsTest, InterruptFlagChangesAreCounted) {
  sim::Machine machine;
  EXPECT_NE(ReadFlags() & FLAGS_INTERRUPT_ENABLE, 0u);
  DisableInterrupts();
  DisableInterrupts();
  EXPECT_EQ(ReadFlags() & FLAGS_INTERRUPT_ENABLE, 0u);
  EnableInterrupts();
  EXPECT_TRUE(machine.interruptsEnabled);
  EXPECT_EQ(machine.interruptFlagChanges, 2u) << "a repeated cli changes nothing";
  EXPECT_EQ(machine.flagsReads, 2u);
}

}  // namespace
