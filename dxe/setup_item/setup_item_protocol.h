// The platform's Setup-item protocol, produced by a driver outside this board
// code. Only its first member is ever called.
#pragma once
#include "uefi/base.h"

// Processes one Setup item of the named variable; the result is advisory.
typedef EFI_STATUS(EFIAPI *SETUP_ITEM_PROCESS_ITEM)(CHAR8 *VariableName, UINTN ItemNumber);

struct SETUP_ITEM_PROTOCOL {
  SETUP_ITEM_PROCESS_ITEM ProcessItem;
};
