// The GPIO and sideband cases other modules can reach: everything here goes
// through BOARD_INFO_PPI's GetVariantStrap and the devices' answers (device ID,
// pad owner and locks, the bridge's busy spells and completion statuses), so
// the same tables run on the host build and on BoardInitPei.efi.
#include "tests/gpio/gpio_board.h"

namespace {

using sim::GpioRegRole;
using sim::TraceKind;
constexpr TraceKind R = TraceKind::MmioRead;
constexpr TraceKind W = TraceKind::MmioWrite;

// Messages of the strap record with pad 0 locked: an unlock and a relock
// around each of DW0, DW1 and the three enable registers.
constexpr size_t kMessagesPad0Locked = 10;

class StrapDeviceAnswersTest : public PeiPchBoard {
 protected:
  void SetUp() override {
    module.Publish();
    machine.trace.clear();
  }
  UINT8 Strap() { return module.GetVariantStrap(); }

  // The sideband bridge's accesses, one list per message: each starts with
  // the bridge's vendor ID read.
  std::vector<std::vector<Access>> SidebandMessages() const {
    std::vector<std::vector<Access>> out;
    for (auto &a : Accesses()) {
      if (a.address < kSbVendorId || a.address >= kSbVendorId + 0x1000) continue;
      if (a.address == kSbVendorId) out.emplace_back();
      if (!out.empty()) out.back().push_back(a);
    }
    return out;
  }

  // One lock-write message to the strap group's configuration lock with the
  // bridge idle, as the bridge sees it. The status register still holds the
  // last message's opcode and completion (`before`); the opcode write keeps
  // its low seven bits.
  static std::vector<Access> LockMessage(uint32_t data, uint16_t before, uint8_t completion) {
    const uint16_t placed = (uint16_t)((before & 0x7F) | 0x1300);
    return {{R, kSbVendorId, 2, 0x8086},
            {R, kSbStatus, 2, before},
            {W, kSbAddress, 4, 0x6A0000A0},
            {W, kSbAddressHigh, 4, 0},
            {R, kSbStatus, 2, before},
            {W, kSbStatus, 2, placed},
            {W, kSbRouting, 2, 0xF000},
            {W, kSbData, 4, data},
            {R, kSbStatus, 2, placed},
            {W, kSbStatus, 2, (uint64_t)(placed | 1)},
            {R, kSbStatus, 2, (uint64_t)(0x1300 | completion << 1)}};
  }
  static uint16_t After(uint8_t completion) { return (uint16_t)(0x1300 | completion << 1); }
};

// Every device ID class: an H part and anything unrecognised use the H
// communities, port 0x6A; an LP part has no strap pad and is never touched.
// The device ID is always one 16-bit read at 00:1F.0 offset 2. Just past
// either range (0x43A0, 0xA0A0) the low five bits no longer hide the difference.
TEST_F(StrapDeviceAnswersTest, DeviceIdPicksTheCommunities) {
  struct Case {
    uint16_t deviceId;
    bool present;
    bool hCommunities;
  } cases[] = {
      {0x4380, true, true},  {0x439F, true, true},  {0xA080, true, false},
      {0xA09F, true, false}, {0x43A0, true, true},  {0xA0A0, true, true},
      {0x0000, true, true},  {0x7A85, true, true},  {0xFFFF, false, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.deviceId);
    UsePart(c.present ? (c.hCommunities ? sim::PchPart::H : sim::PchPart::LP) : sim::PchPart::Absent);
    if (c.present) pch.SetDeviceId(c.deviceId);
    if (c.hCommunities) pch.SetPinLevel(kStrapGroup, 0, true);
    machine.trace.clear();
    EXPECT_EQ(Strap(), c.hCommunities ? 1 : 0);
    size_t idReads = 0;
    for (auto &a : Accesses()) {
      if (a.address == kLpcDeviceId) {
        idReads++;
        EXPECT_EQ(a, (Access{R, kLpcDeviceId, 2, c.present ? c.deviceId : 0xFFFFu}));
      }
    }
    EXPECT_GE(idReads, 1u);
    auto gpio = GpioAccesses();
    if (!c.hCommunities) {
      EXPECT_TRUE(gpio.empty());
      continue;
    }
    ASSERT_FALSE(gpio.empty());
    EXPECT_EQ(gpio.front(), (Access{R, Port6A(0x034), 4, 0})) << "the owner first";
    EXPECT_EQ(gpio.back(), (Access{R, Port6A(0x820), 4, gpio.back().value})) << "the input last";
    for (auto &a : gpio) EXPECT_EQ(a.address >> 16, 0xFD6Au);
    EXPECT_EQ(pch.strayAccesses, 0u);
  }
}

// Only a host-owned pad 0 is configured and read; each other owner code
// leaves the pad alone after the one ownership read, and reads 0.
TEST_F(StrapDeviceAnswersTest, EveryOwnerOfTheStrapPad) {
  for (uint32_t owner : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(owner);
    UsePart(sim::PchPart::H);
    pch.SetOwner(kStrapGroup, 0, owner);
    pch.SetPinLevel(kStrapGroup, 0, true);
    machine.trace.clear();
    EXPECT_EQ(Strap(), owner == 0 ? 1 : 0);
    auto gpio = GpioAccesses();
    if (owner == 0) {
      EXPECT_EQ(gpio.size(), 22u);
    } else {
      EXPECT_EQ(gpio, (std::vector<Access>{{R, Port6A(0x034), 4, owner}}));
      EXPECT_EQ(machine.trace.Writes().size(), 0u);
    }
  }
}

// Another agent takes the pad while it is being configured: the owner is read
// again before the input, so the strap reads 0 and the input is not read.
TEST_F(StrapDeviceAnswersTest, PadTakenDuringTheConfiguration) {
  pch.SetPinLevel(kStrapGroup, 0, true);
  pch.onAccess = [this] {
    if (!machine.trace.Writes().empty()) pch.SetOwner(kStrapGroup, 0, 1);
  };
  EXPECT_EQ(Strap(), 0);
  pch.onAccess = nullptr;
  auto gpio = GpioAccesses();
  ASSERT_EQ(gpio.size(), 21u);
  EXPECT_EQ(gpio.front(), (Access{R, Port6A(0x034), 4, 0}));
  EXPECT_EQ(gpio.back(), (Access{R, Port6A(0x034), 4, 1}));
  EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0x00001F00, 0x100u) << "configured before it was taken";
}

// A bridge busy with another agent's message before the first start, and
// after each start: every message waits until it reads idle, never starts
// while busy, and the status is read exactly as often as the bridge was busy
// plus the four reads each message makes when idle.
TEST_F(StrapDeviceAnswersTest, BusyBridgeIsPolledExactlyUntilIdle) {
  struct Case {
    uint64_t busyBefore, busyAfter;
  } cases[] = {{0, 0}, {5, 0}, {0, 7}, {3, 4}, {1000, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.busyBefore << " " << c.busyAfter);
    UsePart(sim::PchPart::H);
    pch.SetCfgLock(kStrapGroup, 0, true);
    pch.SetPinLevel(kStrapGroup, 0, true);
    pch.bridge.BusyFor(c.busyBefore);
    pch.bridge.busyAfterStart = c.busyAfter;
    machine.trace.clear();
    EXPECT_EQ(Strap(), 1);
    ASSERT_EQ(pch.bridge.messages.size(), kMessagesPad0Locked);
    const uint64_t reads = c.busyBefore + kMessagesPad0Locked * (4 + c.busyAfter);
    EXPECT_EQ(pch.bridge.statusReads, reads);
    EXPECT_EQ(machine.trace.Count(R, kSbStatus), reads);
    EXPECT_EQ(pch.bridge.startsWhileBusy, 0u);
    EXPECT_EQ(pch.bridge.starts, kMessagesPad0Locked);
    EXPECT_TRUE(pch.CfgLocked(kStrapGroup, 0));
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0x00001F00, 0x100u) << "the record landed";
  }
}

// Each completion status of the first message (the unlock before the DW0
// write): the message is exactly its eleven accesses whatever comes back;
// a failed unlock leaves the pad locked, so the locked word keeps its value,
// and the relock is sent all the same.
TEST_F(StrapDeviceAnswersTest, CompletionOfTheUnlock) {
  for (uint8_t completion = 0; completion < 4; completion++) {
    SCOPED_TRACE(+completion);
    UsePart(sim::PchPart::H);
    pch.SetCfgLock(kStrapGroup, 0, true);
    pch.SetPinLevel(kStrapGroup, 0, true);
    pch.SetPadDw(kStrapGroup, 0, 0, 0x44001E00);
    pch.bridge.QueueCompletion(completion);
    machine.trace.clear();
    EXPECT_EQ(Strap(), 1);
    auto messages = SidebandMessages();
    ASSERT_EQ(messages.size(), kMessagesPad0Locked);
    EXPECT_EQ(messages[0], LockMessage(0, 0, completion));
    EXPECT_EQ(messages[1], LockMessage(1, After(completion), 0));
    ASSERT_EQ(pch.bridge.messages.size(), kMessagesPad0Locked);
    EXPECT_EQ(pch.bridge.messages[0].completion, completion);
    if (completion == 0)
      EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0x00001F00, 0x100u);
    else
      EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0), 0x44001E00u | sim::Pch::PAD_DW0_RX_STATE);
    EXPECT_TRUE(pch.CfgLocked(kStrapGroup, 0));
  }
}

// Each completion status of the relock after the DW0 write. The services do
// not look at it: a failed relock leaves the pad unlocked, and the later
// writes, finding it unlocked, send no message.
TEST_F(StrapDeviceAnswersTest, CompletionOfTheRelock) {
  for (uint8_t completion = 0; completion < 4; completion++) {
    SCOPED_TRACE(+completion);
    UsePart(sim::PchPart::H);
    pch.SetCfgLock(kStrapGroup, 0, true);
    pch.SetPinLevel(kStrapGroup, 0, true);
    pch.bridge.QueueCompletion(0);
    pch.bridge.QueueCompletion(completion);
    machine.trace.clear();
    EXPECT_EQ(Strap(), 1);
    auto messages = SidebandMessages();
    ASSERT_EQ(messages.size(), completion == 0 ? kMessagesPad0Locked : 2u);
    EXPECT_EQ(messages[0], LockMessage(0, 0, 0));
    EXPECT_EQ(messages[1], LockMessage(1, After(0), completion));
    EXPECT_EQ(pch.CfgLocked(kStrapGroup, 0), completion == 0);
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0x00001F00, 0x100u) << "every word written";
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 1) & 0x00003C00, 0u);
    for (auto role : {GpioRegRole::GpeEnable, GpioRegRole::SmiEnable, GpioRegRole::NmiEnable})
      EXPECT_EQ(pch.GroupReg(role, kStrapGroup, 0) & 1, 0u);
  }
}

}  // namespace
