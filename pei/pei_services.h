// PEI services pointer from the IDT, and GUID-extension HOB access.
#pragma once
#include "uefi/hob.h"
#include "uefi/pei.h"

constexpr UINTN GUID_HOB_DATA_OFFSET = sizeof(EFI_HOB_GUID_TYPE);

const EFI_PEI_SERVICES **GetPeiServicesFromIdt();
VOID *GetHobListHead();
VOID *NextGuidExtensionHob(VOID *Hob);
VOID *FindGpioUnlockHob();
VOID *CreateGuidExtensionHob(UINT32 Length);
VOID *BuildGpioUnlockHob(UINT32 DataLength);
