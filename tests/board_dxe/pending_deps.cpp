// TEMPORARY stand-in for the DXE strap read while the GPIO read path is
// developed elsewhere; removed once it is merged.
#include "gpio/variant_strap.h"
#include "tests/board_dxe/dxe_board.h"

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
