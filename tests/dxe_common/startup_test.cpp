#include <cstring>
#include <initializer_list>
#include <vector>

#include "tests/dxe_common/dxe_core_board.h"

namespace {

EFI_GUID WithByteFlipped(const EFI_GUID &g, size_t byte) {
  EFI_GUID out = g;
  reinterpret_cast<UINT8 *>(&out)[byte] ^= 0x01;
  return out;
}

// A HOB list laid out exactly as given, including whatever follows its end.
struct HobLayout {
  UINT16 type;
  UINT16 length;  // HobLength as stored; a zero still occupies a header
  EFI_GUID name{};
};

class RawHobList {
 public:
  explicit RawHobList(std::initializer_list<HobLayout> hobs) {
    size_t total = 0;
    for (auto &h : hobs) total += h.length ? h.length : 8;
    words_.assign(total / 8 + 1, 0);
    auto *base = reinterpret_cast<UINT8 *>(words_.data());
    size_t at = 0;
    for (auto &h : hobs) {
      auto *hdr = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(base + at);
      hdr->HobType = h.type;
      hdr->HobLength = h.length;
      if (h.length >= 24) std::memcpy(base + at + 8, &h.name, sizeof h.name);
      offsets_.push_back(at);
      at += h.length ? h.length : 8;
    }
  }
  void *Head() { return words_.data(); }
  void *At(size_t i) { return reinterpret_cast<UINT8 *>(words_.data()) + offsets_[i]; }

 private:
  std::vector<UINT64> words_;
  std::vector<size_t> offsets_;
};

constexpr UINT16 kGuidHob = EFI_HOB_TYPE_GUID_EXTENSION;
constexpr UINT16 kEnd = EFI_HOB_TYPE_END_OF_HOB_LIST;
const HobLayout kHandoff{EFI_HOB_TYPE_HANDOFF, 56};
const HobLayout kSkip{kGuidHob, 24, gStartupWaitSkipHobGuid};
const HobLayout kEndHob{kEnd, 8};

class StartupTest : public DxeBoard {
 protected:
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  UINT64 imageHandle = 0;

  void UseHobList(void *head) {
    core.ClearConfigurationTable();
    core.AddConfigurationTable(gEfiHobListGuid, head);
  }
  void FreshLoad() {
    ForgetModuleState();
    machine.trace.clear();
    machine.flagsReads = 0;
    timer.reads = 0;
  }
};

TEST_F(StartupTest, RecordsTheTablesAndTheHobList) {
  DxeDriverStartup(&imageHandle, st);
  EXPECT_EQ(gSystemTable, st);
  EXPECT_EQ(gBootServices, st->BootServices);
#if defined(BOARD_MODULE_BOARD_DXE)
  EXPECT_EQ(gRuntimeServices, st->RuntimeServices);
#endif
  EXPECT_EQ(gHobList, core.Hobs().Head());
  EXPECT_EQ(machine.CountCalls("UnexpectedDxeService"), 0u);
  EXPECT_EQ(timer.reads, 365u) << "no skip HOB: the wait runs";
}

TEST_F(StartupTest, HobListIsTheFirstExactMatchAndStaysCached) {
  RawHobList first({kEndHob}), second({kEndHob});
  UINT64 other = 0;
  core.ClearConfigurationTable();
  // Near misses in either 64-bit half come first.
  core.AddConfigurationTable(WithByteFlipped(gEfiHobListGuid, 3), &other);
  core.AddConfigurationTable(WithByteFlipped(gEfiHobListGuid, 12), &other);
  core.AddConfigurationTable(gEfiHobListGuid, first.Head());
  core.AddConfigurationTable(gEfiHobListGuid, second.Head());
  gSystemTable = st;
  EXPECT_EQ(GetCachedHobList(), first.Head());
  EXPECT_EQ(gHobList, first.Head());

  // A second call must not look at the table again.
  st->ConfigurationTable = nullptr;
  st->NumberOfTableEntries = 1000;
  EXPECT_EQ(GetCachedHobList(), first.Head());
}

TEST_F(StartupTest, NoHobListEntryCachesNothingAndTheWaitRuns) {
  UINT64 other = 0;
  for (bool emptyTable : {true, false}) {
    SCOPED_TRACE(emptyTable);
    FreshLoad();
    core.ClearConfigurationTable();
    if (!emptyTable) core.AddConfigurationTable(WithByteFlipped(gEfiHobListGuid, 15), &other);
    DxeDriverStartup(&imageHandle, st);
    EXPECT_EQ(gHobList, nullptr);
    EXPECT_EQ(FindStartupWaitSkipHob(), nullptr);
    EXPECT_EQ(timer.reads, 365u);
    EXPECT_TRUE(machine.interruptsEnabled);
  }
  // Not cached: a later call scans again and finds a list installed since.
  core.AddConfigurationTable(gEfiHobListGuid, core.Hobs().Head());
  EXPECT_EQ(GetCachedHobList(), core.Hobs().Head());

  // A core built without the HOB list entry at all.
  sim::DxeCore bare(machine, variables, false);
  FreshLoad();
  DxeDriverStartup(&imageHandle, bare.SystemTable());
  EXPECT_EQ(gHobList, nullptr);
  EXPECT_EQ(timer.reads, 365u);
}

TEST_F(StartupTest, SkipHobLeftByPeiSkipsTheWaitWithoutTouchingAnything) {
  core.Hobs().Create(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  core.Hobs().AddGuidHob(gGpioUnlockHobGuid, {1, 2, 3});
  core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid, {0xAA});
  DxeDriverStartup(&imageHandle, st);
  EXPECT_TRUE(machine.Accesses().empty());
  EXPECT_EQ(machine.flagsReads, 0u);
  EXPECT_EQ(machine.CountCalls("DisableInterrupts") + machine.CountCalls("EnableInterrupts"), 0u);
  EXPECT_EQ(machine.pauseCount, 0u);
}

TEST_F(StartupTest, SkipHobSearch) {
  const HobLayout wrongType{EFI_HOB_TYPE_MEMORY_POOL, 24, gStartupWaitSkipHobGuid};
  const HobLayout nearLow{kGuidHob, 24, WithByteFlipped(gStartupWaitSkipHobGuid, 0)};
  const HobLayout nearHigh{kGuidHob, 24, WithByteFlipped(gStartupWaitSkipHobGuid, 15)};
  const HobLayout otherGuid{kGuidHob, 32, gGpioUnlockHobGuid};
  const HobLayout resource{EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48};
  const HobLayout zeroLength{EFI_HOB_TYPE_CPU, 0};
  struct Case {
    const char *what;
    std::initializer_list<HobLayout> hobs;
    int found;  // index of the HOB found, -1 for none
  } cases[] = {
      {"first HOB of the list", {kSkip, kEndHob}, 0},
      {"after other HOBs", {kHandoff, resource, otherGuid, kSkip, kEndHob}, 3},
      {"first of two", {kHandoff, kSkip, kSkip, kEndHob}, 1},
      {"wrong type, same bytes at offset 8", {kHandoff, wrongType, kEndHob}, -1},
      {"GUID differs in one half", {kHandoff, nearLow, nearHigh, kEndHob}, -1},
      {"after the end-of-list HOB", {kHandoff, kEndHob, kSkip}, -1},
      {"list holds only its end", {kEndHob, kSkip}, -1},
      {"zero-length HOB ends the walk", {kHandoff, zeroLength, kSkip, kEndHob}, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    RawHobList list(c.hobs);
    UseHobList(list.Head());
    FreshLoad();
    DxeDriverStartup(&imageHandle, st);
    if (c.found >= 0) {
      EXPECT_EQ(FindStartupWaitSkipHob(), list.At(c.found));
      EXPECT_EQ(timer.reads, 0u);
      EXPECT_EQ(machine.flagsReads, 0u);
    } else {
      EXPECT_EQ(FindStartupWaitSkipHob(), nullptr);
      EXPECT_EQ(timer.reads, 365u);
    }
  }
}

}  // namespace
