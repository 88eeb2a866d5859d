// The sideband wait's bound reached through the strap read: a bridge busy with
// another agent's message for one poll less than the limit is waited out; busy
// for the whole limit, the unlock gives up without starting, the locked pad
// keeps its word, and the next message finds the bridge idle. Minutes under
// qemu-i386, so the 32-bit host build runs the same bound in gpio_timeout_test.
#include <string>

#include "tests/gpio/gpio_board.h"

namespace {

using sim::TraceKind;

// Each case a test of its own, so that a run can take one of them alone
// (each waits out the whole bound).
struct WaitCase {
  const char *name;
  uint64_t busy;
  size_t completed;  // messages the bridge carried
  uint64_t reads;    // status reads in all
  bool dw0Written;
};

class StrapWaitLimitTest : public PeiPchBoard, public testing::WithParamInterface<WaitCase> {};

constexpr uint64_t kLimit = SB_POLL_LIMIT;

TEST_P(StrapWaitLimitTest, BusyUpToTheLimitBeforeTheFirstMessage) {
  const WaitCase &c = GetParam();
  module.Publish();
  UsePart(sim::PchPart::H);
  pch.SetCfgLock(kStrapGroup, 0, true);
  pch.SetPinLevel(kStrapGroup, 0, true);
  pch.SetPadDw(kStrapGroup, 0, 0, 0x44001E00);
  pch.bridge.BusyFor(c.busy);
  machine.trace.clear();
  EXPECT_EQ(module.GetVariantStrap(), 1);
  EXPECT_EQ(pch.bridge.statusReads, c.reads);
  EXPECT_EQ(machine.trace.Count(TraceKind::MmioRead, kSbStatus), c.reads);
  EXPECT_EQ(pch.bridge.messages.size(), c.completed);
  EXPECT_EQ(pch.bridge.starts, c.completed);
  EXPECT_EQ(pch.bridge.startsWhileBusy, 0u);
  EXPECT_EQ(machine.trace.Count(TraceKind::MmioRead, kSbVendorId), 10u);
  EXPECT_TRUE(pch.CfgLocked(kStrapGroup, 0));
  if (c.dw0Written)
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0x00001F00, 0x100u);
  else
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0), 0x44001E00u | sim::Pch::PAD_DW0_RX_STATE);
}

INSTANTIATE_TEST_SUITE_P(
    Busy, StrapWaitLimitTest,
    testing::Values(
        // The last allowed poll reads idle: all ten messages, four reads each when idle.
        WaitCase{"OnePollLessThanTheLimit", kLimit - 1, 10, kLimit - 1 + 10 * 4, true},
        // Every allowed poll busy: the unlock is never started; the other nine go through.
        WaitCase{"TheWholeLimit", kLimit, 9, kLimit + 9 * 4, false}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

}  // namespace
