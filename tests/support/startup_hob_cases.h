// HOB lists and configuration tables a DXE driver's start-up can be handed,
// with what the start-up does with each. Both drivers carry their own copy of
// the start-up, so both entry tests run these cases.
#pragma once
#include <cstring>
#include <vector>

#include "board/guids.h"
#include "sim/dxe_core.h"
#include "sim/hob_list.h"
#include "uefi/hob.h"

struct StartupHobCase {
  const char *name;
  void (*shape)(sim::DxeCore &core);  // the core's tables as the driver finds them
  bool waits;                         // the PM timer wait runs
  bool hobListKept;                   // the driver keeps the core's HOB list
};

inline EFI_GUID GuidWithByteFlipped(const EFI_GUID &guid, size_t byte) {
  EFI_GUID out = guid;
  reinterpret_cast<UINT8 *>(&out)[byte] ^= 0x01;
  return out;
}

inline const StartupHobCase kStartupHobCases[] = {
    {"SkipHobBehindAnotherGuidHob",
     [](sim::DxeCore &core) {
       core.Hobs().AddGuidHob(gGpioUnlockHobGuid, {1, 2, 3});
       core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
     },
     false, true},
    // Equal first eight bytes: only the second half tells it apart.
    {"SkipGuidDiffersInItsSecondHalf",
     [](sim::DxeCore &core) {
       core.Hobs().AddGuidHob(GuidWithByteFlipped(gStartupWaitSkipHobGuid, 15));
     },
     true, true},
    // A length below the header's ends the walk: the skip HOB behind it is not seen.
    {"HobShorterThanAHeader",
     [](sim::DxeCore &core) {
       auto *bad = static_cast<EFI_HOB_GENERIC_HEADER *>(core.Hobs().Create(EFI_HOB_TYPE_CPU, 16));
       core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
       bad->HobLength = 4;
     },
     true, true},
    // A HOB of just its header is well formed: the walk steps over it.
    {"HeaderOnlyHobBeforeTheSkipHob",
     [](sim::DxeCore &core) {
       core.Hobs().Create(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_GENERIC_HEADER));
       core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
     },
     false, true},
    // Bytes of a skip HOB behind the end-of-list HOB are no HOB: the walk ends first.
    {"SkipHobBehindTheEndOfTheList",
     [](sim::DxeCore &core) {
       std::vector<uint8_t> skip(24, 0);
       EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, 24, 0};
       std::memcpy(skip.data(), &header, sizeof header);
       std::memcpy(skip.data() + 8, &gStartupWaitSkipHobGuid, sizeof(EFI_GUID));
       core.Hobs().AppendAfterEnd(skip);
     },
     true, true},
    {"NoHobListEntry", [](sim::DxeCore &core) { core.ClearConfigurationTable(); }, true, false},
    // An entry whose GUID differs from the HOB list's only in its second half
    // (then only in its first) comes first and holds a list without the skip HOB.
    {"HobListBehindANearMiss",
     [](sim::DxeCore &core) {
       sim::HobList &decoy = core.OtherHobList();
       core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
       core.ClearConfigurationTable();
       core.AddConfigurationTable(GuidWithByteFlipped(gEfiHobListGuid, 12), decoy.Head());
       core.AddConfigurationTable(gEfiHobListGuid, core.Hobs().Head());
     },
     false, true},
    {"HobListBehindAFirstHalfNearMiss",
     [](sim::DxeCore &core) {
       sim::HobList &decoy = core.OtherHobList();
       core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
       core.ClearConfigurationTable();
       core.AddConfigurationTable(GuidWithByteFlipped(gEfiHobListGuid, 3), decoy.Head());
       core.AddConfigurationTable(gEfiHobListGuid, core.Hobs().Head());
     },
     false, true},
};
