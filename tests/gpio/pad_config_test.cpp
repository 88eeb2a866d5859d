/*
 * Turns two-word pad records into register writes on the simulated PCH and checks the result. Some
 * tests call the translation helpers alone, while others send records through GpioApplyPadConfig
 * and judge the pad words, group registers, status and unlock HOB. Validation must come before the
 * first write and the HOB step after the register writes, so a refused record changes nothing
 * while a HOB failure leaves a configured pad.
 */
#include "gpio/pad_config.h"

#include "board/guids.h"
#include "tests/gpio/gpio_board.h"

namespace {

using sim::GpioRegRole;

class PadConfigTest : public PeiPchBoard {
 protected:
  // New HOB bodies start as 0xA5 bytes, so entries read 0 only if the code cleared them.
  PadConfigTest() { core.Hobs().bodyFill = 0xA5; }
  std::vector<EFI_HOB_GUID_TYPE *> UnlockHobs() {
    return core.Hobs().FindGuidHobs(gGpioUnlockHobGuid);
  }
  // A GUID HOB opens with an 8-byte header and a 16-byte GUID, hence the offset 24.
  static const GpioUnlockEntry *Entries(EFI_HOB_GUID_TYPE *hob) {
    return reinterpret_cast<const GpioUnlockEntry *>(reinterpret_cast<uint8_t *>(hob) + 24);
  }
};

// Record words to the masks and values of DW0 and DW1.
TEST_F(PadConfigTest, RecordTranslation) {
  // The output field pairs change bit 13 with level bit 14: 0x6000 gives mask 1 and value 1,
  // 0x2000 gives mask 1 and value 0. A value bit without its change bit, like 0x10 for the mode,
  // yields no mask.
  struct Case {
    const char *what;
    UINT32 w0, w1;
    UINT32 mask0, value0, mask1, value1;
  } cases[] = {
      {"strap record", 0x050085E1, 0x00000001, 0xC09E1F00, 0x80000100, 0x00003C00, 0},
      {"empty record", 0, 0, 0, 0, 0, 0},
      {"reset 7 is invalid here: domain 0", 0x07000000, 0, 0xC0000000, 0, 0, 0},
      {"reset 0x40 changes nothing", 0x40000000, 0, 0, 0, 0, 0},
      {"reset 9", 0x09000000, 0, 0xC0000000, 0xC0000000, 0, 0},
      {"reset 3", 0x03000000, 0, 0xC0000000, 0x40000000, 0, 0},
      {"reset 1 outside the alternative groups", 0x01000000, 0, 0xC0000000, 0, 0, 0},
      {"event type", 0x00600000, 0, 0x06000000, 0x06000000, 0, 0},
      {"event change alone", 0x00100000, 0, 0x06000000, 0, 0, 0},
      {"route", 0x000F8000, 0, 0x001E0000, 0x001E0000, 0, 0},
      {"route change alone", 0x00008000, 0, 0x001E0000, 0, 0, 0},
      {"direction", 0x00000380, 0, 0x00000300, 0x00000300, 0, 0},
      {"direction bit 12 is ignored", 0x00001000, 0, 0, 0, 0, 0},
      {"inversion", 0x00000C00, 0, 0x00800000, 0x00800000, 0, 0},
      {"inversion off", 0x00000400, 0, 0x00800000, 0, 0, 0},
      {"output high", 0x00006000, 0, 0x00000001, 0x00000001, 0, 0},
      {"output low", 0x00002000, 0, 0x00000001, 0, 0, 0},
      {"mode", 0x0000000F, 0, 0x00001C00, 0x00001C00, 0, 0},
      {"mode bit 4 alone", 0x00000010, 0, 0, 0, 0, 0},
      {"input override", 0, 0x00006000, 0x10000000, 0x10000000, 0, 0},
      {"termination", 0, 0x0000001F, 0, 0, 0x00003C00, 0x00003C00},
      {"unlock codes are no pad setting", 0, 0x00001E00, 0, 0, 0, 0},
  };
  // In the strap record, reset byte 5 gives domain 2 in bits 31:30 and the direction bits 0x180
  // give 0x100, together 0x80000100. Inversion, route and mode have their change bits set with
  // value 0, so they are in the mask and get cleared.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    GpioPadConfig record{c.w0, c.w1};
    UINT32 values[3] = {}, masks[3] = {};
    EXPECT_EQ(GpioBuildPadCfgMasks(&record, values, masks), EFI_SUCCESS);
    EXPECT_EQ(masks[0], c.mask0);
    EXPECT_EQ(values[0], c.value0);
    EXPECT_EQ(masks[1], c.mask1);
    EXPECT_EQ(values[1], c.value1);
    EXPECT_EQ(masks[2] | values[2], 0u);
  }
}

TEST_F(PadConfigTest, ResetCodes) {
  // Code 1 is the listed code on which the groups differ: domain 3 in the alternative groups, 0
  // elsewhere. 0x41 shares its low bits but yields 0, so the whole byte must be compared.
  struct Case {
    UINT8 code;
    UINT32 alt, other;
  } cases[] = {{0, 0, 0}, {1, 3, 0}, {3, 1, 1},    {5, 2, 2},   {7, 0, 0},
               {9, 3, 3}, {2, 0, 0}, {0x41, 0, 0}, {0xFF, 0, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(+c.code);
    EXPECT_EQ(GpioTranslateResetCode(0x0809, c.code), c.alt);
    EXPECT_EQ(GpioTranslateResetCode(0x0905, c.code), c.alt);
    EXPECT_EQ(GpioTranslateResetCode(0x080F, c.code), c.other);
  }
}

// Rows 0 to 11 take one entry each, so block 2 of row 12 is 12 + 2 = 14 and row 13 starts at 15.
// The strap pad's row 15 therefore lands on 17.
TEST_F(PadConfigTest, UnlockEntryIndexCountsBlocksAndASparePerRow) {
  EXPECT_EQ(GetGpioUnlockEntryIndex(0, 0), 0u);
  EXPECT_EQ(GetGpioUnlockEntryIndex(15, 0), 17u);  // row 12 has 84 pads: three entries
  EXPECT_EQ(GetGpioUnlockEntryIndex(12, 2), 14u);
  EXPECT_EQ(GetGpioUnlockEntryIndex(13, 0), 15u);
  // On LP the 91 pads of row 17 take entries 17 to 19. An oversized group stops at 20, one past
  // the last entry.
  UsePart(sim::PchPart::LP);
  EXPECT_EQ(GetGpioUnlockEntryIndex(17, 2), 19u);
  EXPECT_EQ(GetGpioUnlockEntryIndex(0xFFFFFFFF, 0), 20u) << "bounded by the table";
}

// The apply step on the strap pad: what each record writes, judged on the pads.
TEST_F(PadConfigTest, ApplyWritesWordsHostModeAndEnables) {
  // The strap pad is bit 0 of the host-mode and enable registers. The bits above it must survive,
  // which is why host mode 3 becomes 2 and a cleared enable reads 0xE.
  struct Case {
    const char *what;
    UINT32 w0, w1;
    UINT32 hostModeBefore;
    UINT32 dw0, dw1, hostMode, gpe, smi, nmi;
  } cases[] = {
      // Starting from DW0 0x3FFFFFFC, DW1 0xFFFFFFFF and enables 0xF.
      {"strap record", 0x050085E1, 0x00000001, 0, 0xBF61E1FC, 0xFFFFC3FF, 1, 0xE, 0xE, 0xE},
      {"SMI route forces host mode", 0x00028020, 0, 0, 0x3FE5FFFC, 0xFFFFFFFF, 1, 0xE, 0xF, 0xE},
      {"host-mode change to 0", 0x00000020, 0, 3, 0x3FFFFFFC, 0xFFFFFFFF, 2, 0xF, 0xF, 0xF},
      {"NMI route", 0x00018000, 0, 3, 0x3FE3FFFC, 0xFFFFFFFF, 3, 0xE, 0xE, 0xF},
  };
  // For the SMI route, 0x3FFFFFFC without mask 0x001E0000 is 0x3FE1FFFC, and route code 2 at bit
  // 17 adds 0x00040000, giving 0x3FE5FFFC. That record asks for host mode 0 and still ends with 1.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsePart(sim::PchPart::H);
    pch.SetPadDw(kStrapGroup, 0, 0, 0x3FFFFFFC);
    pch.SetPadDw(kStrapGroup, 0, 1, 0xFFFFFFFF);
    pch.SetPadDw(kStrapGroup, 0, 2, 0x12345678);
    pch.SetGroupReg(GpioRegRole::HostMode, kStrapGroup, 0, c.hostModeBefore);
    for (auto role : {GpioRegRole::GpeEnable, GpioRegRole::SmiEnable, GpioRegRole::NmiEnable})
      pch.SetGroupReg(role, kStrapGroup, 0, 0xF);
    GpioPadConfig record{c.w0, c.w1};
    EXPECT_EQ(GpioApplyPadConfig(&record), EFI_SUCCESS);
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0), c.dw0);
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 1), c.dw1);
    EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 2), 0x12345678u);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::HostMode, kStrapGroup, 0), c.hostMode);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::GpeEnable, kStrapGroup, 0), c.gpe);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::SmiEnable, kStrapGroup, 0), c.smi);
    EXPECT_EQ(pch.GroupReg(GpioRegRole::NmiEnable, kStrapGroup, 0), c.nmi);
    EXPECT_TRUE(UnlockHobs().empty());
    EXPECT_EQ(machine.CountCalls("CreateHob"), 0u);
  }
}

// Refusals come before any write.
TEST_F(PadConfigTest, RefusedRecordsWriteNothing) {
  // An SCI route, code 4, needs configuration lock code 3 in bits 9 and 10 of the second word.
  // 0x200 carries code 1 there.
  struct Case {
    const char *what;
    sim::PchPart part;
    uint32_t owner;
    UINT32 w0, w1;
    EFI_STATUS status;
  } cases[] = {
      {"SCI route with configuration lock code 1", sim::PchPart::H, 0, 0x00048000, 0x200,
       EFI_INVALID_PARAMETER},
      {"SCI route without lock code", sim::PchPart::H, 0, 0x00048000, 0, EFI_INVALID_PARAMETER},
      {"pad owned by another agent", sim::PchPart::H, 1, 0x050085E1, 1, EFI_UNSUPPORTED},
      {"LP series", sim::PchPart::LP, 0, 0x050085E1, 1, EFI_UNSUPPORTED},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsePart(c.part);
    if (c.part == sim::PchPart::H) pch.SetOwner(kStrapGroup, 0, c.owner);
    // Taken after the setup, so the owner change is not mistaken for a write by the apply step.
    auto before = pch.Snapshot();
    machine.trace.clear();
    GpioPadConfig record{c.w0, c.w1};
    EXPECT_EQ(GpioApplyPadConfig(&record), c.status);
    EXPECT_EQ(machine.trace.Writes().size(), 0u);
    EXPECT_EQ(pch.Snapshot(), before);
  }
  EXPECT_EQ(GpioApplyPadConfig(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PadConfigTest, SciRouteWithConfigurationKeptUnlocked) {
  GpioPadConfig record{0x00048000, 0x600};
  EXPECT_EQ(GpioApplyPadConfig(&record), EFI_SUCCESS);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::GpeEnable, kStrapGroup, 0), 1u);
  auto hobs = UnlockHobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(Entries(hobs[0])[17].CfgUnlockBits, 1u);
}

// Unlock requests land in entry 17 of a zeroed 21-entry HOB, created once.
TEST_F(PadConfigTest, UnlockRequestsAreRecordedInTheHob) {
  // Code 3 in bits 9 and 10 sets the configuration bit, code 3 in bits 11 and 12 the output bit;
  // 0x0E00 holds 3 and 1. Without an output code, a GPIO output pad gets the output bit too. The
  // last row still creates a HOB, with zero entries.
  struct Case {
    const char *what;
    UINT32 w0, w1;
    UINT32 cfgBits, outputBits;
  } cases[] = {
      {"GPIO output, configuration kept unlocked", 0x00000281, 0x0600, 1, 1},
      {"same with output lock code 1", 0x00000281, 0x0E00, 1, 0},
      {"output kept unlocked only", 0, 0x1800, 0, 1},
      {"codes other than 3 record nothing", 0, 0x0A00, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a PEI core of its own, whose HOB list has no unlock HOB yet.
    sim::PeiCore fresh{machine, nullptr};
    fresh.Hobs().bodyFill = 0xA5;
    GpioPadConfig record{c.w0, c.w1};
    EXPECT_EQ(GpioApplyPadConfig(&record), EFI_SUCCESS);
    auto hobs = fresh.Hobs().FindGuidHobs(gGpioUnlockHobGuid);
    ASSERT_EQ(hobs.size(), 1u);
    EXPECT_EQ(hobs[0]->Header.HobLength, 24 + 21 * 8);
    const GpioUnlockEntry *e = Entries(hobs[0]);
    for (int i = 0; i < 21; i++) {
      if (i == 17) continue;
      EXPECT_EQ(e[i].CfgUnlockBits | e[i].OutputUnlockBits, 0u) << i;
    }
    EXPECT_EQ(e[17].CfgUnlockBits, c.cfgBits);
    EXPECT_EQ(e[17].OutputUnlockBits, c.outputBits);
  }
}

TEST_F(PadConfigTest, SecondRequestFindsTheExistingHob) {
  // Both records share one entry, so the second call must add its bit without clearing the first.
  GpioPadConfig cfg{0, 0x0600}, output{0, 0x1800};
  EXPECT_EQ(GpioApplyPadConfig(&cfg), EFI_SUCCESS);
  EXPECT_EQ(GpioApplyPadConfig(&output), EFI_SUCCESS);
  EXPECT_EQ(machine.CountCalls("CreateHob"), 1u);
  auto hobs = UnlockHobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(Entries(hobs[0])[17].CfgUnlockBits, 1u);
  EXPECT_EQ(Entries(hobs[0])[17].OutputUnlockBits, 1u);
}

TEST_F(PadConfigTest, HobFailuresComeAfterTheRegisterWrites) {
  GpioPadConfig record{0x050085E1, 0x0601};
  // The caller gets EFI_NOT_FOUND rather than the allocation error, and must not take it to mean
  // the pad is unchanged.
  machine.faults.ArmAlways("CreateHob", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GpioApplyPadConfig(&record), EFI_NOT_FOUND);
  EXPECT_EQ(pch.PadDw(kStrapGroup, 0, 0) & 0xC0000000, 0x80000000u);
  EXPECT_EQ(pch.GroupReg(GpioRegRole::HostMode, kStrapGroup, 0), 1u);

  // A HOB someone left with too few entries for the strap pad's block.
  machine.faults.Clear();
  // These 64 bytes hold entries 0 to 7, so writing entry 17 without a size check would run past
  // the HOB.
  core.Hobs().AddGuidHob(gGpioUnlockHobGuid, std::vector<uint8_t>(8 * 8));
  EXPECT_EQ(GpioApplyPadConfig(&record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine.CountCalls("CreateHob"), 1u);
}

TEST_F(PadConfigTest, RecordUnlockLooksNothingUpForAnEmptyRequest) {
  EXPECT_EQ(RecordGpioUnlock(0), EFI_SUCCESS);
  EXPECT_TRUE(machine.trace.empty());
}

}  // namespace
