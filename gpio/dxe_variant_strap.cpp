// GetDxeVariantStrap: the DXE strap pad is only read, never configured.
#include "gpio/gpio_reg.h"
#include "gpio/variant_strap.h"

EFI_STATUS GetDxeVariantStrap(UINT32 *Value) {
  if (Value == NULL || !IsStrapPadValid()) return EFI_INVALID_PARAMETER;
  UINT32 Owner;
  if (GpioReadPadOwner(&Owner) != EFI_SUCCESS || Owner != GPIO_OWNER_HOST) return EFI_UNSUPPORTED;
  *Value = (GpioReadPadDw0() & PAD_DW0_RX_STATE) != 0 ? 1 : 0;
  return EFI_SUCCESS;
}
