// SetupItemDxe entry point.
#include "uefi/dxe.h"

extern "C" EFI_STATUS EFIAPI SetupItemDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return EFI_SUCCESS;
}
