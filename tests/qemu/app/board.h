// Makes the emulated q35 machine answer where this board's drivers look:
// the PCI Express window at 0xE0000000, PCH private configuration space at
// 0xFD000000, the power-management timer at port 0x1808.
#pragma once
#include "platform.h"
#include "uefi/dxe.h"

// The second ivshmem device on bus 0 (the first is PCR_IVSHMEM_DEVICE).
constexpr UINT32 LAN_IVSHMEM_DEVICE = 0x11;

// Buses 0x80-0x81 of the board's configuration window: above the 128 MiB the
// moved window decodes, so plain memory can stand in for their functions.
constexpr UINT32 LAN_WINDOW_BASE = 0xE8000000;

// Moves the window to 0xE0000000 (128 MiB, buses 0-0x7F); restores OVMF's.
void BoardWindowOpen();
void BoardWindowClose();

// Moves the power-management I/O block so that the timer answers at 0x1808.
void BoardPmTimerOpen();
void BoardPmTimerClose();
UINT32 BoardPmTimerRead();

// Swaps the configuration table's HOB list for a copy that ends with a skip
// HOB for the drivers' start-up wait; BoardSkipHobRemove puts the original back.
bool BoardSkipHobInstall(EFI_BOOT_SERVICES *BootServices, EFI_SYSTEM_TABLE *SystemTable);
void BoardSkipHobRemove(EFI_BOOT_SERVICES *BootServices);
