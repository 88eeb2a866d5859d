#include "board/guids.h"
#include "pei/pei_services.h"
#include "tests/pei/pei_board.h"

namespace {

class HobTest : public PeiBoard {
 protected:
  static EFI_GUID Near(const EFI_GUID &g) {
    EFI_GUID n = g;
    n.Data4[7] ^= 1;  // differs only in the last word
    return n;
  }
};

TEST_F(HobTest, ServicesPointerComesFromBelowTheIdt) {
  EXPECT_EQ(GetPeiServicesFromIdt(), core.Services());
  EXPECT_EQ(GetHobListHead(), core.Hobs().Head());
}

TEST_F(HobTest, EmptyListHasNoGuidHobs) {
  // The hand-off HOB is stepped over, the end-of-list HOB stops the walk.
  EXPECT_EQ(NextGuidExtensionHob(core.Hobs().Head()), nullptr);
  EXPECT_EQ(FindGpioUnlockHob(), nullptr);
  // A list that holds nothing but the end-of-list HOB.
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  EXPECT_EQ(NextGuidExtensionHob(&end), nullptr);
}

TEST_F(HobTest, FindSkipsOtherHobsAndTakesTheFirstMatch) {
  auto &hobs = core.Hobs();
  hobs.Create(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  hobs.AddGuidHob(gBoardInfoPpiGuid, {1, 2, 3});
  hobs.AddGuidHob(Near(gGpioUnlockHobGuid));
  hobs.Create(EFI_HOB_TYPE_MEMORY_ALLOCATION, 16);
  void *first = hobs.AddGuidHob(gGpioUnlockHobGuid, std::vector<uint8_t>(8));
  hobs.AddGuidHob(gGpioUnlockHobGuid, std::vector<uint8_t>(16));
  EXPECT_EQ(FindGpioUnlockHob(), first);
}

TEST_F(HobTest, GuidHobOfAnotherTypeAndHobsPastTheEndAreNotFound) {
  // Bytes at offset 8 of a non-GUID HOB equal the GUID: not a match.
  auto *other = static_cast<uint8_t *>(core.Hobs().Create(EFI_HOB_TYPE_MEMORY_POOL, 32));
  std::memcpy(other + 8, &gGpioUnlockHobGuid, 16);
  std::vector<uint8_t> after(24, 0);
  after[0] = 4;  // a GUID HOB after the end-of-list HOB
  after[2] = 24;
  std::memcpy(after.data() + 8, &gGpioUnlockHobGuid, 16);
  core.Hobs().AppendAfterEnd(after);
  EXPECT_EQ(FindGpioUnlockHob(), nullptr);
}

TEST_F(HobTest, BuildCreatesANamedHobThatFindReturns) {
  for (UINT32 dataLength : {0u, 168u}) {
    SCOPED_TRACE(dataLength);
    machine.trace.clear();
    auto *data = static_cast<uint8_t *>(BuildGpioUnlockHob(dataLength));
    ASSERT_NE(data, nullptr);
    auto *hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(data - 24);
    EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(hob->Header.HobLength, dataLength + 24);
    EXPECT_TRUE(hob->Name == gGpioUnlockHobGuid);
    for (auto &e : machine.trace)
      if (e.name == "CreateHob") {
        EXPECT_EQ(e.args[1], 4u);
        EXPECT_EQ(e.args[2], dataLength + 24);
      }
  }
  // The first one built is the one found.
  auto found = core.Hobs().FindGuidHobs(gGpioUnlockHobGuid);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(FindGpioUnlockHob(), found[0]);
}

TEST_F(HobTest, CreateHobFailureGivesNull) {
  machine.faults.ArmAlways("CreateHob", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CreateGuidExtensionHob(32), nullptr);
  EXPECT_EQ(BuildGpioUnlockHob(8), nullptr);
  EXPECT_TRUE(core.Hobs().FindGuidHobs(gGpioUnlockHobGuid).empty());
}

TEST_F(HobTest, MissingHobListMeansNoUnlockHob) {
  core.Hobs().AddGuidHob(gGpioUnlockHobGuid);
  core.hobListMissing = true;
  EXPECT_EQ(GetHobListHead(), nullptr);
  EXPECT_EQ(FindGpioUnlockHob(), nullptr);
  core.hobListMissing = false;
  machine.faults.ArmAlways("GetHobList", EFI_NOT_FOUND);
  EXPECT_EQ(FindGpioUnlockHob(), nullptr);
}

TEST_F(HobTest, ZeroLengthHobEndsTheWalk) {
  auto *bad = static_cast<EFI_HOB_GENERIC_HEADER *>(core.Hobs().Create(EFI_HOB_TYPE_CPU, 16));
  core.Hobs().AddGuidHob(gGpioUnlockHobGuid);
  bad->HobLength = 0;
  EXPECT_EQ(FindGpioUnlockHob(), nullptr);
}

}  // namespace
