// The board variant straps. The PEI strap read is GetVariantStrap, the fourth
// member of BOARD_INFO_PPI (pei/board_info_ppi.h).
#pragma once
#include "uefi/base.h"

// BoardInitDxe: level of the DXE strap pad, as its configuration stands.
// *Value is written only on EFI_SUCCESS.
EFI_STATUS GetDxeVariantStrap(UINT32 *Value);
