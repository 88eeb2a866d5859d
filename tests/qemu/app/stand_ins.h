// Stand-ins for the platform protocols that the drivers call but OVMF does not
// provide. Each records what the drivers did with it for the reports.
#pragma once
#include "uefi/dxe.h"
#include "uefi/pcd.h"
#include "uefi/smbios.h"

void StandInsInit(EFI_BOOT_SERVICES *BootServices, EFI_SMBIOS_PROTOCOL *Smbios);

// The setup-item protocol: ProcessItem(Name, ItemNumber) as its first member.
struct SetupItemCall {
  const CHAR8 *Name;
  char NameText[8];
  UINT64 Item;
};
struct SetupItemLog {
  UINTN Count;
  SetupItemCall Calls[32];
};
const SetupItemLog &SetupItemCalls();
// Installs one more interface on a new handle.
EFI_STATUS InstallSetupItemStandIn();

// The SMBIOS edit protocol over OVMF's own SMBIOS table: GetRecordCopy counts
// instances of a type from 1 in table order; DeleteRecord removes by handle.
struct EditCall {
  char Kind;  // 'g' GetRecordCopy, 'd' DeleteRecord, 'x' any other member
  UINT32 A, B;
  UINT64 Result;
};
struct EditLog {
  UINTN Count;
  EditCall Calls[32];
  UINTN Copies;       // records handed out
  UINTN CopiesFreed;  // of those, given back through FreePool
};
const EditLog &SmbiosEditCalls();
EFI_STATUS InstallSmbiosEditStandIn();
// Watches FreePool for the record copies while the edit protocol is in use.
void WatchFreePool(bool On);

// The platform flags protocol: its first member points at an 8-byte record.
constexpr UINTN FLAGS_RECORD_SIZE = 8;
UINT8 *FlagsRecord();
EFI_STATUS InstallFlagsStandIn();

// Swaps OVMF's PCD protocol for one that answers tokens 484 and 485 with the
// given values and passes every other request on to OVMF's.
EFI_STATUS InstallPcdStandIn(UINT32 Token484, UINT32 Token485);
void RemovePcdStandIn();
UINTN PcdLanTokenReads();
