#include "board.h"

#include "board/guids.h"
#include "hal/hal.h"
#include "platform.h"
#include "uefi/hob.h"
#include "uefi_app.h"

namespace {

constexpr UINT32 PCIEXBAR_BOARD = 0xE0000000 | 1u << 1 | 1u;  // 128 MiB

// ICH9 LPC: ACPI I/O base; the timer is at offset 8 of the block.
constexpr UINT32 LPC_DEVICE = 31;
constexpr UINT32 LPC_PMBASE = 0x40;
constexpr UINT32 PMBASE_BOARD = 0x1800 | 1u;
constexpr UINT16 PM_TIMER_PORT = 0x1808;

constexpr UINTN SKIP_HOB_SIZE = sizeof(EFI_HOB_GUID_TYPE);

UINT32 gSavedPciExBar;
UINT32 gSavedPmBase;
VOID *gOriginalHobList;
VOID *gHobListCopy;

}  // namespace

void BoardWindowOpen() {
  gSavedPciExBar = LegacyPciRead32(0, 0, 0, MCH_PCIEXBAR);
  LegacyPciWrite32(0, 0, 0, MCH_PCIEXBAR, PCIEXBAR_BOARD);
}

void BoardWindowClose() {
  if (gSavedPciExBar) LegacyPciWrite32(0, 0, 0, MCH_PCIEXBAR, gSavedPciExBar);
}

void BoardPmTimerOpen() {
  gSavedPmBase = LegacyPciRead32(0, LPC_DEVICE, 0, LPC_PMBASE);
  LegacyPciWrite32(0, LPC_DEVICE, 0, LPC_PMBASE, PMBASE_BOARD);
}

void BoardPmTimerClose() { LegacyPciWrite32(0, LPC_DEVICE, 0, LPC_PMBASE, gSavedPmBase); }

UINT32 BoardPmTimerRead() { return IoRead32(PM_TIMER_PORT) & 0xFFFFFF; }

bool BoardSkipHobInstall(EFI_BOOT_SERVICES *BootServices, EFI_SYSTEM_TABLE *SystemTable) {
  gOriginalHobList = NULL;
  for (UINTN I = 0; I < SystemTable->NumberOfTableEntries; I++)
    if (SystemTable->ConfigurationTable[I].VendorGuid == gEfiHobListGuid)
      gOriginalHobList = SystemTable->ConfigurationTable[I].VendorTable;
  if (!gOriginalHobList) return false;

  auto *Start = (UINT8 *)gOriginalHobList;
  UINT8 *End = Start;
  while (((EFI_HOB_GENERIC_HEADER *)End)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST)
    End += ((EFI_HOB_GENERIC_HEADER *)End)->HobLength;
  UINTN Body = (UINTN)(End - Start);
  UINTN Size = Body + SKIP_HOB_SIZE + sizeof(EFI_HOB_GENERIC_HEADER);

  if (BootServices->AllocatePool(EfiBootServicesData, Size, &gHobListCopy) != EFI_SUCCESS)
    return false;
  auto *Copy = (UINT8 *)gHobListCopy;
  for (UINTN I = 0; I < Body; I++) Copy[I] = Start[I];
  auto *Skip = (EFI_HOB_GUID_TYPE *)(Copy + Body);
  Skip->Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)SKIP_HOB_SIZE, 0};
  Skip->Name = gStartupWaitSkipHobGuid;
  auto *Last = (EFI_HOB_GENERIC_HEADER *)(Copy + Body + SKIP_HOB_SIZE);
  *Last = {EFI_HOB_TYPE_END_OF_HOB_LIST, (UINT16)sizeof(EFI_HOB_GENERIC_HEADER), 0};

  EFI_GUID Guid = gEfiHobListGuid;
  return BootServices->InstallConfigurationTable(&Guid, gHobListCopy) == EFI_SUCCESS;
}

void BoardSkipHobRemove(EFI_BOOT_SERVICES *BootServices) {
  if (!gHobListCopy) return;
  EFI_GUID Guid = gEfiHobListGuid;
  BootServices->InstallConfigurationTable(&Guid, gOriginalHobList);
  BootServices->FreePool(gHobListCopy);
  gHobListCopy = NULL;
}
