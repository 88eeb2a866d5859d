#include "gpio/pch_series.h"
#include "tests/gpio/gpio_board.h"

namespace {

using sim::GpioRegRole;
using sim::TraceKind;
constexpr TraceKind R = TraceKind::MmioRead;
constexpr TraceKind W = TraceKind::MmioWrite;

class VariantStrapTest : public PeiPchBoard {
 protected:
  void SetUp() override {
    module.Publish();
    machine.trace.clear();
  }
  // Other PEI modules reach the strap through the installed PPI record.
  UINT8 Strap() { return module.GetVariantStrap(); }

  // Every pad register of the strap pad at a value that shows what changes.
  void DirtyStrapPad() {
    pch.SetPadDw(kStrapGroup, 0, 0, 0x7FFFFFFD);
    pch.SetPadDw(kStrapGroup, 0, 1, 0xFFFFFFFF);
    pch.SetPadDw(kStrapGroup, 0, 2, 0x12345678);
    for (auto role : {GpioRegRole::GpeEnable, GpioRegRole::SmiEnable, GpioRegRole::NmiEnable})
      pch.SetGroupReg(role, kStrapGroup, 0, 0xFFFFFFFF);
  }

  void ExpectStrapRecordWritten() {
    UINT32 dw0 = pch.PadDw(kStrapGroup, 0, 0);
    EXPECT_EQ(dw0 >> 30, 2u) << "reset domain";
    EXPECT_EQ(dw0 & 0x001E0000, 0u) << "no route";
    EXPECT_EQ(dw0 & 0x00800000, 0u) << "no inversion";
    EXPECT_EQ(dw0 & 0x00001C00, 0u) << "GPIO mode";
    EXPECT_EQ(dw0 & 0x00000300, 0x100u) << "input on, output off";
    EXPECT_EQ(dw0 & 0x3F61E0FD, 0x3F61E0FDu) << "other bits kept";
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 1), 0xFFFFC3FFu) << "termination 0";
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 2), 0x12345678u);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::HostMode, kStrapGroup, 0) & 1, 1u);
    for (auto role : {GpioRegRole::GpeEnable, GpioRegRole::SmiEnable, GpioRegRole::NmiEnable})
      EXPECT_EQ(pch.GroupReg(role, kStrapGroup, 0), 0xFFFFFFFEu);
  }
};

TEST_F(VariantStrapTest, StrapFollowsOwnershipSeriesAndPin) {
  struct Case {
    const char *what;
    sim::PchPart part;
    uint32_t ownership;  // ownership register of the strap group
    bool pin;
    UINT8 strap;
    bool configured;
  } cases[] = {
      {"H, input high", sim::PchPart::H, 0, true, 1, true},
      {"H, input low", sim::PchPart::H, 0, false, 0, true},
      {"pad 1 owned elsewhere", sim::PchPart::H, 0x10, true, 1, true},
      {"pad 0 owned elsewhere", sim::PchPart::H, 0x1, true, 0, false},
      {"unrecognised PCH reads as H", sim::PchPart::Unrecognised, 0, true, 1, true},
      {"absent LPC controller reads as H", sim::PchPart::Absent, 0, true, 1, true},
      {"LP series", sim::PchPart::LP, 0, true, 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsePart(c.part);
    if (c.part != sim::PchPart::LP) {
      pch.SetGroupReg(GpioRegRole::Ownership, kStrapGroup, 0, c.ownership);
      pch.SetPinLevel(kStrapGroup, 0, c.pin);
      DirtyStrapPad();
    }
    auto before = pch.Snapshot();
    machine.trace.clear();
    EXPECT_EQ(Strap(), c.strap);
    if (c.configured) {
      ExpectStrapRecordWritten();
    } else {
      EXPECT_EQ(machine.trace.Writes().size(), 0u);
      EXPECT_EQ(pch.Snapshot(), before);
    }
    if (c.part == sim::PchPart::LP) EXPECT_TRUE(GpioAccesses().empty());
    EXPECT_TRUE(pch.bridge.messages.empty());
    EXPECT_EQ(pch.strayAccesses, 0u);
  }
}

// With no lock set: no sideband message, and each GPIO register access the
// configuration needs, once, in order. The device ID is read first, and on the
// first call only where the series cache keeps its value; from flash each
// series check reads it again.
TEST_F(VariantStrapTest, UnlockedPadCostsExactlyItsAccesses) {
  pch.SetPinLevel(kStrapGroup, 0, true);
  const std::vector<std::pair<TraceKind, uint32_t>> gpio = {
      {R, 0x034},                          // owner
      {R, 0x0A0}, {R, 0x820}, {W, 0x820},  // DW0: lock check, read-modify-write
      {R, 0x0A0}, {R, 0x824}, {W, 0x824},  // DW1
      {R, 0x828}, {W, 0x828},              // DW2 written back
      {R, 0x0C8}, {W, 0x0C8},              // host mode
      {R, 0x0A0}, {R, 0x168}, {W, 0x168},  // GPE enable
      {R, 0x0A0}, {R, 0x1E8}, {W, 0x1E8},  // NMI enable
      {R, 0x0A0}, {R, 0x1A8}, {W, 0x1A8},  // SMI enable
      {R, 0x034},                          // owner again
      {R, 0x820},                          // the input
  };
  for (int call = 0; call < 2; call++) {
    SCOPED_TRACE(call);
    machine.trace.clear();
    EXPECT_EQ(Strap(), 1);
    auto acc = Accesses();
    const Access idRead{R, kLpcDeviceId, 2, sim::Pch::kDeviceIdH};
    std::vector<Access> rest;
    size_t idReads = 0;
    for (auto &a : acc) {
      if (a == idRead) idReads++;
      else rest.push_back(a);
    }
    if (module.SeriesCacheKept()) EXPECT_EQ(idReads, call == 0 ? 1u : 0u);
    else EXPECT_GE(idReads, 1u);
    if (idReads) EXPECT_EQ(acc[0], idRead);
    ASSERT_EQ(rest.size(), gpio.size());
    for (size_t i = 0; i < gpio.size(); i++) {
      EXPECT_EQ(rest[i].kind, gpio[i].first) << i;
      EXPECT_EQ(rest[i].address, Port6A(gpio[i].second)) << i;
      EXPECT_EQ(rest[i].width, 4u) << i;
    }
  }
  EXPECT_TRUE(pch.bridge.messages.empty());
}

// Configuration locks on pads 0 and 5: ten messages. Each configuration word
// write unlocks pad 0 alone; each enable update unlocks both; host mode and the
// DW2 write-back need none. The locks end as they were.
TEST_F(VariantStrapTest, LockedPadsAreUnlockedAndRelockedAroundEachWrite) {
  pch.SetCfgLock(kStrapGroup, 0, true);
  pch.SetCfgLock(kStrapGroup, 5, true);
  pch.SetPinLevel(kStrapGroup, 0, true);
  DirtyStrapPad();
  EXPECT_EQ(Strap(), 1);
  ExpectStrapRecordWritten();

  std::vector<std::pair<uint64_t, uint32_t>> sent;
  for (auto &m : pch.bridge.messages) {
    EXPECT_EQ(m.port, 0x6A);
    EXPECT_EQ(m.opcode, 0x13);
    sent.emplace_back(m.offset, m.data);
  }
  const std::pair<uint64_t, uint32_t> unlockPad0{0x0A0, 0x20}, unlockBoth{0x0A0, 0},
      relock{0x0A0, 0x21};
  EXPECT_EQ(sent, (std::vector<std::pair<uint64_t, uint32_t>>{
                      unlockPad0, relock, unlockPad0, relock, unlockBoth, relock, unlockBoth,
                      relock, unlockBoth, relock}));
  EXPECT_EQ(pch.GroupReg(GpioRegRole::CfgLock, kStrapGroup, 0), 0x21u);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::OutputLock, kStrapGroup, 0), 0u);

  // Each write lies between its unlock and its relock.
  std::vector<uint64_t> order;
  for (auto &a : Accesses()) {
    if (a.kind == W && a.address == kSbStatus && (a.value & 1)) order.push_back(0);
    if (a.kind == W && a.address >= 0xFD000000) order.push_back(a.address & 0xFFFF);
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 0x820, 0, 0, 0x824, 0, 0x828, 0x0C8, 0, 0x168, 0, 0,
                                          0x1E8, 0, 0, 0x1A8, 0}));
}

// The output lock guards only the output state, which the strap record leaves alone.
TEST_F(VariantStrapTest, OutputLockAloneNeedsNoMessage) {
  pch.SetOutputLock(kStrapGroup, 0, true);
  DirtyStrapPad();
  EXPECT_EQ(Strap(), 0);
  ExpectStrapRecordWritten();
  EXPECT_TRUE(pch.bridge.messages.empty());
}

// A bridge that is gone cannot unlock: the locked pad keeps its configuration,
// the strap is still read, and the relock is still attempted.
TEST_F(VariantStrapTest, LockedPadWithoutBridgeKeepsItsConfiguration) {
  pch.SetCfgLock(kStrapGroup, 0, true);
  pch.bridge.present = false;
  pch.SetPinLevel(kStrapGroup, 0, true);
  DirtyStrapPad();
  auto dw0 = pch.PadDw(kStrapGroup, 0, 0);
  EXPECT_EQ(Strap(), 1);
  EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0), dw0);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::GpeEnable, kStrapGroup, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::HostMode, kStrapGroup, 0), 1u);
  EXPECT_EQ(machine.trace.Count(R, kSbVendorId), 10u);
}

// From flash the series cache never keeps what is stored in it. Holding it at
// its initial value through every access must change nothing but the number
// of device-ID reads. (The image runs from flash: this is the host build made
// to behave as it does.)
TEST_F(VariantStrapTest, ResultsDoNotDependOnTheCacheWrite) {
  if (module.OnImage()) GTEST_SKIP() << "the image's cache is in flash already";
  for (auto part : {sim::PchPart::H, sim::PchPart::LP}) {
    SCOPED_TRACE(part == sim::PchPart::H ? "H" : "LP");
    std::vector<Access> runs[2];
    std::map<uint32_t, uint32_t> after[2];
    UINT8 strap[2];
    for (int readOnly = 0; readOnly < 2; readOnly++) {
      UsePart(part);
      pch.SetCfgLock(kStrapGroup, 0, true);
      pch.SetPinLevel(kStrapGroup, 0, true);
      pch.onAccess =
          readOnly ? [] { ForgetGpioState(); } : std::function<void()>();
      machine.trace.clear();
      strap[readOnly] = Strap();
      after[readOnly] = pch.Snapshot();
      for (auto &a : Accesses())
        if (a.address != kLpcDeviceId) runs[readOnly].push_back(a);
    }
    pch.onAccess = nullptr;
    EXPECT_EQ(strap[0], strap[1]);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(after[0], after[1]);
  }
}

}  // namespace
