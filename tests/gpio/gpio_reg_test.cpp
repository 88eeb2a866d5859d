#include "gpio/gpio_reg.h"

#include "hal/hal.h"
#include "tests/gpio/gpio_board.h"

namespace {

using sim::GpioRegRole;
using sim::TraceKind;
constexpr TraceKind R = TraceKind::MmioRead;
constexpr TraceKind W = TraceKind::MmioWrite;

class GpioRegTest : public PchBoard {
 protected:
  // Sideband messages as (port, offset, data).
  std::vector<std::tuple<int, uint64_t, uint32_t>> Messages() const {
    std::vector<std::tuple<int, uint64_t, uint32_t>> out;
    for (auto &m : pch.bridge.messages) out.emplace_back(m.port, m.offset, m.data);
    return out;
  }
};

TEST_F(GpioRegTest, ValidGroupsAndRegisterIndexes) {
  struct Case {
    sim::PchPart part;
    UINT32 group, index;
    bool valid;
  } cases[] = {
      {sim::PchPart::H, 0x0800, 0, true},           {sim::PchPart::H, 0x0812, 0, true},
      {sim::PchPart::H, 0x0813, 0, false},          {sim::PchPart::H, 0x07FF, 0, false},
      {sim::PchPart::H, 0x0905, 0, false},          {sim::PchPart::H, 0x0802, 1, false},
      {sim::PchPart::H, 0x080C, 2, true},           {sim::PchPart::H, 0x080C, 3, false},
      {sim::PchPart::H, 0x0800, 0xFFFFFFFF, false}, {sim::PchPart::H, 0xFFFFFFFF, 0, false},
      {sim::PchPart::LP, 0x0905, 0, true},          {sim::PchPart::LP, 0x0805, 0, false},
      {sim::PchPart::LP, 0x0911, 2, true},          {sim::PchPart::LP, 0x0911, 3, false},
      {sim::PchPart::LP, 0x0912, 0, false},         {sim::PchPart::Unrecognised, 0x0812, 0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.group << " " << c.index);
    UsePart(c.part);
    EXPECT_EQ(GpioIsValidGroupReg(c.group, c.index), c.valid);
  }
}

// Each kind reads its own column; blocks step by 4, lock registers by 8.
TEST_F(GpioRegTest, ReadGroupRegAddressesEachKind) {
  struct Case {
    sim::PchPart part;
    UINT32 kind, group, index;
    uint64_t address;  // 0: unsupported
  } cases[] = {
      {sim::PchPart::H, GpioRegHostMode, 0x0802, 0, 0xFD6E00C8},
      {sim::PchPart::H, GpioRegGpeEnable, 0x0802, 0, 0xFD6E0168},
      {sim::PchPart::H, GpioRegGpeStatus, 0x0802, 0, 0xFD6E0148},
      {sim::PchPart::H, GpioRegSmiEnable, 0x0802, 0, 0xFD6E01A8},
      {sim::PchPart::H, GpioRegSmiStatus, 0x0802, 0, 0xFD6E0188},
      {sim::PchPart::H, GpioRegNmiEnable, 0x0802, 0, 0xFD6E01E8},
      {sim::PchPart::H, GpioRegCfgLock, 0x0802, 0, 0xFD6E00A0},
      {sim::PchPart::H, GpioRegOutputLock, 0x0802, 0, 0xFD6E00A4},
      {sim::PchPart::H, GpioRegHostMode, 0x080C, 2, 0xFD6B00D0},
      {sim::PchPart::H, GpioRegGpeEnable, 0x080C, 1, 0xFD6B016C},
      {sim::PchPart::H, GpioRegCfgLock, 0x080C, 1, 0xFD6B00A8},
      {sim::PchPart::H, GpioRegOutputLock, 0x080C, 1, 0xFD6B00AC},
      {sim::PchPart::H, GpioRegCfgLock, 0x080C, 2, 0xFD6B00B0},
      {sim::PchPart::LP, GpioRegOutputLock, 0x0911, 2, 0xFD6B009C},
      {sim::PchPart::LP, GpioRegSmiEnable, 0x0901, 0, 0},
      {sim::PchPart::LP, GpioRegGpeEnable, 0x0904, 0, 0},
      {sim::PchPart::H, 8, 0x0802, 0, 0},
      {sim::PchPart::H, 0xFFFFFFFF, 0x0802, 0, 0},
  };
  uint32_t distinct = 0x5A000000;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " group " << std::hex << c.group);
    UsePart(c.part);
    UINT32 value = 0xDEAD;
    if (c.address) pch.SetReg((c.address >> 16) & 0xFF, c.address & 0xFFFF, ++distinct);
    machine.trace.clear();
    EFI_STATUS st = GpioReadGroupReg((GpioRegKind)c.kind, c.group, c.index, &value);
    if (!c.address) {
      EXPECT_EQ(st, EFI_UNSUPPORTED);
      EXPECT_EQ(value, 0xDEADu);
      EXPECT_TRUE(GpioAccesses().empty());
      continue;
    }
    EXPECT_EQ(st, EFI_SUCCESS);
    auto acc = GpioAccesses();
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].kind, R);
    EXPECT_EQ(acc[0].address, c.address);
    EXPECT_EQ(acc[0].width, 4u);
    EXPECT_EQ(value, distinct);
  }
  EXPECT_EQ(pch.strayAccesses, 0u);
}

TEST_F(GpioRegTest, OutOfTableGroupsAndIndexesAreNeverAccessed) {
  for (auto [group, index] : {std::pair{0x0813u, 0u},
                              {0x081Fu, 0u},
                              {0x0802u, 1u},
                              {0x080Cu, 3u},
                              {0x0800u, 0x08000000u}}) {
    SCOPED_TRACE(testing::Message() << std::hex << group << " " << index);
    UINT32 value = 0xDEAD;
    EXPECT_EQ(GpioReadGroupReg(GpioRegHostMode, group, index, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioUpdateGroupReg(GpioRegGpeEnable, group, index, 0, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioWriteLockReg(GpioRegCfgLock, group, index, 0, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioReadCfgLock(group, index, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioReadOutputLock(group, index, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioUnlockCfg(group, index, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GpioLockOutput(group, index, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 0xDEADu);
  }
  EXPECT_TRUE(GpioAccesses().empty());
  EXPECT_TRUE(pch.bridge.messages.empty());
}

TEST_F(GpioRegTest, UpdateRefusesLockKindsAndAbsentRegisters) {
  for (UINT32 kind : {6u, 7u, 8u, 0x80000000u})
    EXPECT_EQ(GpioUpdateGroupReg((GpioRegKind)kind, 0x0802, 0, 0, 1), EFI_UNSUPPORTED) << kind;
  UsePart(sim::PchPart::LP);
  EXPECT_EQ(GpioUpdateGroupReg(GpioRegSmiEnable, 0x0901, 0, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(GpioUpdateGroupReg(GpioRegNmiEnable, 0x0904, 0, 0, 1), EFI_UNSUPPORTED);
  for (UINT32 kind : {0u, 1u, 2u, 3u, 4u, 5u})
    EXPECT_EQ(GpioWriteLockReg((GpioRegKind)kind, 0x0900, 0, 0, 1), EFI_UNSUPPORTED) << kind;
  EXPECT_TRUE(GpioAccesses().empty());
  EXPECT_TRUE(pch.bridge.messages.empty());
}

// Host mode and the status registers are not guarded by the lock: one
// read-modify-write and no lock read, whatever the locks.
TEST_F(GpioRegTest, UnguardedKindsAreOneReadModifyWrite) {
  pch.SetGroupReg(GpioRegRole::CfgLock, kStrapGroup, 0, 0xFFFFFFFF);
  struct Case {
    GpioRegKind kind;
    uint64_t address;
  } cases[] = {{GpioRegHostMode, Port6A(0x0C8)},
               {GpioRegGpeStatus, Port6A(0x148)},
               {GpioRegSmiStatus, Port6A(0x188)}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.kind);
    machine.trace.clear();
    EXPECT_EQ(GpioUpdateGroupReg(c.kind, kStrapGroup, 0, 0xFFFFFF0F, 0x30), EFI_SUCCESS);
    auto acc = GpioAccesses();
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_EQ(acc[0], (Access{R, c.address, 4, acc[0].value}));
    EXPECT_EQ(acc[1], (Access{W, c.address, 4, (acc[0].value & 0xFFFFFF0F) | 0x30}));
  }
  EXPECT_EQ(pch.GroupReg(GpioRegRole::HostMode, kStrapGroup, 0), 0x30u);
  EXPECT_TRUE(pch.bridge.messages.empty());
}

// The enable registers of locked pads: every locked pad of the block is
// unlocked around the write when a changed bit is locked, and relocked after.
TEST_F(GpioRegTest, GuardedEnablesUnlockWriteAndRelock) {
  struct Case {
    const char *what;
    uint32_t locks;
    bool bridgePresent;
    bool unlocked;  // messages sent around the write
    uint32_t enableAfter;
    size_t bridgeLookups;  // unlock and relock are attempted even when they fail
  } cases[] = {
      {"changed pad locked", (1u << 3) | (1u << 7), true, true, 0x08, 2},
      {"only another pad locked", 1u << 7, true, false, 0x08, 0},
      {"no locks", 0, true, false, 0x08, 0},
      {"bridge absent: the locked pad ignores the write", 1u << 3, false, false, 0x00, 2},
  };
  struct Kind {
    GpioRegKind kind;
    GpioRegRole role;
    uint64_t address;
  } kinds[] = {{GpioRegGpeEnable, GpioRegRole::GpeEnable, Port6A(0x168)},
               {GpioRegSmiEnable, GpioRegRole::SmiEnable, Port6A(0x1A8)},
               {GpioRegNmiEnable, GpioRegRole::NmiEnable, Port6A(0x1E8)}};
  for (auto &k : kinds) {
    for (auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " kind " << k.kind);
      UsePart(sim::PchPart::H);
      pch.bridge.present = c.bridgePresent;
      pch.SetGroupReg(GpioRegRole::CfgLock, kStrapGroup, 0, c.locks);
      machine.trace.clear();
      EXPECT_EQ(GpioUpdateGroupReg(k.kind, kStrapGroup, 0, ~(1u << 3), 1u << 3), EFI_SUCCESS);
      EXPECT_EQ(pch.GroupReg(k.role, kStrapGroup, 0), c.enableAfter);
      EXPECT_EQ(pch.GroupReg(GpioRegRole::CfgLock, kStrapGroup, 0), c.locks);
      EXPECT_EQ(machine.trace.Count(R, kSbVendorId), c.bridgeLookups);
      if (c.unlocked) {
        EXPECT_EQ(Messages(), (std::vector<std::tuple<int, uint64_t, uint32_t>>{
                                  {0x6A, 0x0A0, 0}, {0x6A, 0x0A0, c.locks}}));
        // The write lies between the unlock and the relock.
        size_t write = 0, starts = 0, startsBeforeWrite = 0;
        for (size_t i = 0; i < machine.trace.size(); i++) {
          auto &e = machine.trace[i];
          if (e.kind == W && e.address == k.address) write = i;
          if (e.kind == W && e.address == kSbStatus && (e.value & 1)) {
            starts++;
            if (!write) startsBeforeWrite++;
          }
        }
        EXPECT_EQ(starts, 2u);
        EXPECT_EQ(startsBeforeWrite, 1u);
      } else {
        EXPECT_TRUE(Messages().empty());
      }
    }
  }
}

TEST_F(GpioRegTest, LockOperationsSendTheMergedValue) {
  pch.SetGroupReg(GpioRegRole::CfgLock, 0x080C, 1, 0x0000F000);
  pch.SetGroupReg(GpioRegRole::OutputLock, 0x080C, 2, 0x000000FF);
  EXPECT_EQ(GpioLockCfg(0x080C, 1, 0x10), EFI_SUCCESS);
  EXPECT_EQ(GpioUnlockCfg(0x080C, 1, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(GpioUnlockOutput(0x080C, 2, 0x0F), EFI_SUCCESS);
  EXPECT_EQ(GpioLockOutput(0x080C, 2, 0x100), EFI_SUCCESS);
  EXPECT_EQ(Messages(), (std::vector<std::tuple<int, uint64_t, uint32_t>>{{0x6B, 0x0A8, 0xF010},
                                                                          {0x6B, 0x0A8, 0xE010},
                                                                          {0x6B, 0x0B4, 0xF0},
                                                                          {0x6B, 0x0B4, 0x1F0}}));
  EXPECT_EQ(pch.GroupReg(GpioRegRole::CfgLock, 0x080C, 1), 0xE010u);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::OutputLock, 0x080C, 2), 0x1F0u);

  // A lock register ignores memory writes.
  MmioWrite32(0xFD6B00A8, 0);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::CfgLock, 0x080C, 1), 0xE010u);
}

TEST_F(GpioRegTest, LockOperationsReturnTheSidebandStatus) {
  struct Case {
    uint8_t completion;
    bool present;
    EFI_STATUS status;
  } cases[] = {{1, true, EFI_DEVICE_ERROR},
               {2, true, EFI_NO_RESPONSE},
               {3, true, EFI_DEVICE_ERROR},
               {0, false, EFI_DEVICE_ERROR}};
  for (auto &c : cases) {
    pch.bridge.present = c.present;
    pch.bridge.QueueCompletion(c.completion);
    EXPECT_EQ(GpioLockCfg(kStrapGroup, 0, 1), c.status);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::CfgLock, kStrapGroup, 0), 0u);
  }
}

// The strap pad's configuration words: the configuration lock guards every bit
// but the output state, the output lock guards the output state.
TEST_F(GpioRegTest, PadWordWriteUnlocksOnlyWhatTheChangeNeeds) {
  constexpr uint32_t kOld = 0x44000200;
  struct Case {
    const char *what;
    bool cfgLock, outputLock;
    UINT8 word;
    UINT32 andMask, orValue;
    std::vector<std::tuple<int, uint64_t, uint32_t>> messages;
  } cases[] = {
      {"output bit, cfg locked", true, false, 0, 0xFFFFFFFE, 1, {}},
      {"output bit, output locked",
       false,
       true,
       0,
       0xFFFFFFFE,
       1,
       {{0x6A, 0x0A4, 0}, {0x6A, 0x0A4, 1}}},
      {"mode bits, cfg locked",
       true,
       true,
       0,
       0xFFFFE3FF,
       0x400,
       {{0x6A, 0x0A0, 0}, {0x6A, 0x0A0, 1}}},
      {"both",
       true,
       true,
       0,
       0xFFFFE3FE,
       0x401,
       {{0x6A, 0x0A0, 0}, {0x6A, 0x0A4, 0}, {0x6A, 0x0A0, 1}, {0x6A, 0x0A4, 1}}},
      {"DW1 termination, cfg locked",
       true,
       false,
       1,
       0xFFFFC3FF,
       0x1000,
       {{0x6A, 0x0A0, 0}, {0x6A, 0x0A0, 1}}},
      {"DW2 unchanged", true, true, 2, 0xFFFFFFFF, 0, {}},
      {"no locks", false, false, 0, 0xFFFFE3FE, 0x401, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsePart(sim::PchPart::H);
    pch.SetCfgLock(kStrapGroup, 0, c.cfgLock);
    pch.SetOutputLock(kStrapGroup, 0, c.outputLock);
    pch.SetPadDw(kStrapGroup, 0, c.word, kOld);
    GpioWritePadCfgWord(c.word, c.andMask, c.orValue);
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, c.word), (kOld & c.andMask) | c.orValue);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(pch.CfgLocked(kStrapGroup, 0), c.cfgLock);
    EXPECT_EQ(pch.OutputLocked(kStrapGroup, 0), c.outputLock);
  }
}

TEST_F(GpioRegTest, PadWordIndexBeyondDw2IsIgnored) {
  GpioWritePadCfgWord(3, 0, 0xFFFFFFFF);
  GpioWritePadCfgWord(0xFF, 0, 0xFFFFFFFF);
  EXPECT_TRUE(machine.trace.empty());
}

TEST_F(GpioRegTest, StrapPadOwnerAndInput) {
  pch.SetOwner(kStrapGroup, 0, 2);
  pch.SetOwner(kStrapGroup, 1, 1);
  pch.SetPinLevel(kStrapGroup, 0, true);
  UINT32 owner = 9;
  EXPECT_EQ(GpioReadPadOwner(&owner), EFI_SUCCESS);
  EXPECT_EQ(owner, 2u);
  EXPECT_FALSE(IsStrapPadHostOwned());
  pch.SetOwner(kStrapGroup, 0, 0);
  EXPECT_TRUE(IsStrapPadHostOwned());
  machine.trace.clear();
  EXPECT_EQ(GpioReadPadDw0() & 2, 2u);
  EXPECT_EQ(GpioAccesses(), (std::vector<Access>{{R, Port6A(0x820), 4, 2}}));

  UsePart(sim::PchPart::LP);
  owner = 9;
  EXPECT_EQ(GpioReadPadOwner(&owner), EFI_INVALID_PARAMETER);
  EXPECT_EQ(owner, 9u);
  EXPECT_FALSE(IsStrapPadHostOwned());
}

}  // namespace
