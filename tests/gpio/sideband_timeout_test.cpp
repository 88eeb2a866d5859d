// The full poll limit, with tracing off: a bridge that never goes idle before
// the start, and one that never completes after it.
#include "gpio/sideband.h"
#include "tests/gpio/gpio_board.h"

namespace {

class SidebandTimeoutTest : public PchBoard {
 protected:
  sim::SidebandBridge &bridge = pch.bridge;
  SidebandTimeoutTest() { machine.tracing = false; }
};

TEST_F(SidebandTimeoutTest, StuckBeforeTheStart) {
  bridge.BusyFor(sim::SidebandBridge::kForever);
  UINT32 data = 1;
  UINT8 response = 0x77;
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, &data, &response), EFI_TIMEOUT);
  EXPECT_EQ(bridge.statusReads, SB_POLL_LIMIT);
  EXPECT_EQ(response, 0x77);
  EXPECT_TRUE(bridge.messages.empty());
  EXPECT_EQ(bridge.startsWhileBusy, 0u);
}

TEST_F(SidebandTimeoutTest, StuckAfterTheStart) {
  bridge.busyAfterStart = sim::SidebandBridge::kForever;
  UINT32 data = 1;
  UINT8 response = 0x77;
  EXPECT_EQ(SendSidebandMessage(0x6A, 0xA0, SB_OPCODE_LOCK_WRITE, &data, &response), EFI_TIMEOUT);
  // One idle poll and the read-modify-write of the opcode before the start,
  // then the whole limit.
  EXPECT_EQ(bridge.statusReads, 2 + 1 + (uint64_t)SB_POLL_LIMIT);
  EXPECT_EQ(response, 4);
  EXPECT_TRUE(bridge.busy());
  EXPECT_EQ(pch.GroupReg(sim::GpioRegRole::CfgLock, kStrapGroup, 0), 0u);
}

}  // namespace
