// Start-up both DXE drivers run first in their entry points: the firmware
// tables in module-wide pointers, the HOB list, and the start-up wait.
#pragma once
#include "uefi/dxe.h"
#include "uefi/hob.h"

extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBootServices;
#if defined(BOARD_MODULE_BOARD_DXE)
extern EFI_RUNTIME_SERVICES *gRuntimeServices;
#endif
extern VOID *gHobList;

constexpr UINT16 PM_TIMER_PORT = 0x1808;

void DxeDriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID *GetCachedHobList();
VOID *FindStartupWaitSkipHob();
void StartupPmTimerWait();
