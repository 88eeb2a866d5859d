// Brings the driver images in from the application's own boot volume and
// starts them the way the DXE dispatcher would.
#pragma once
#include "uefi/dxe.h"

enum class StartupWait {
  Timer,    // the power-management timer answers at 0x1808 during the start
  SkipHob,  // the HOB list carries the skip HOB
  None,     // neither: the drivers' bounded wait has to end by itself
};

struct DriverStart {
  EFI_STATUS LoadStatus;
  EFI_STATUS StartStatus;
  EFI_HANDLE Image;
  UINT64 TscTicks;    // time spent in StartImage
  UINT32 PmTicks;     // timer ticks across StartImage (Timer only)
};

void DriversInit(EFI_HANDLE AppImage, EFI_SYSTEM_TABLE *SystemTable);

// Loads \Name.efi from the boot volume and starts it; every result is also
// reported under Prefix.
DriverStart StartDriver(const CHAR16 *FileName, StartupWait Wait, const char *Prefix);
