// Board variant straps: two PCH GPIO pads of group 0x080F.
#pragma once
#include "uefi/base.h"

// BoardInitPei: configures the PEI strap pad and returns its level, 0 or 1.
UINT8 EFIAPI GetVariantStrap();

// BoardInitDxe: reads the DXE strap pad's level into *Value (written only on
// EFI_SUCCESS).
EFI_STATUS GetDxeVariantStrap(UINT32 *Value);
