// TEMPORARY stand-ins for the DXE start-up and the DXE strap read while their
// modules are developed elsewhere; removed once those are merged.
#include "dxe/common/dxe_startup.h"
#include "gpio/variant_strap.h"
#include "tests/board_dxe/dxe_board.h"

EFI_SYSTEM_TABLE *gSystemTable;
EFI_BOOT_SERVICES *gBootServices;
EFI_RUNTIME_SERVICES *gRuntimeServices;
VOID *gHobList;

void DxeDriverStartup(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;
}

namespace board_test {
EFI_STATUS strapStatus = EFI_SUCCESS;
UINT32 strapValue = 0;
}  // namespace board_test

EFI_STATUS GetDxeVariantStrap(UINT32 *Value) {
  sim::Machine::Current().TraceCall("GetDxeVariantStrap");
  if (board_test::strapStatus != EFI_SUCCESS) return board_test::strapStatus;
  *Value = board_test::strapValue;
  return EFI_SUCCESS;
}
