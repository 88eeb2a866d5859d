// SetupItemDxe: hands the platform's Setup-item protocol its fixed item list
// once the protocol appears.
#pragma once
#include "uefi/dxe.h"

extern "C" EFI_STATUS EFIAPI SetupItemDxeEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI OnSetupItemProtocol(EFI_EVENT Event, VOID *Context);
