// Owner and DW0 reads of the module's strap pad: the register access that
// both modules carry.
#include "gpio/gpio_instance.h"
#include "gpio/gpio_reg.h"
#include "hal/hal.h"

namespace {

const GpioGroupInfo *StrapGroupInfo() { return &GetGpioGroupTable(NULL)[VARIANT_STRAP_ROW]; }

}  // namespace

UINTN GpioStrapPadCfgAddress(UINT32 WordIndex) {
  const GpioGroupInfo *Info = StrapGroupInfo();
  return PrivateCfgAddress((UINT8)(Info->PortId & GPIO_PORT_ID_MASK),
                           Info->PadConfigBase + GPIO_PAD_CFG_SIZE * GPIO_STRAP_PAD +
                               GPIO_PAD_CFG_WORD_SIZE * WordIndex);
}

EFI_STATUS GpioReadPadOwner(UINT32 *Owner) {
  if (Owner == NULL || !IsStrapPadValid()) return EFI_INVALID_PARAMETER;
  const GpioGroupInfo *Info = StrapGroupInfo();
  UINT32 Offset = Info->OwnershipReg + GPIO_REG_STRIDE * (GPIO_STRAP_PAD / GPIO_OWN_PADS_PER_REG);
  UINT32 Value = MmioRead32(PrivateCfgAddress((UINT8)(Info->PortId & GPIO_PORT_ID_MASK), Offset));
  *Owner =
      (Value >> (GPIO_OWN_FIELD_BITS * (GPIO_STRAP_PAD % GPIO_OWN_PADS_PER_REG))) & GPIO_OWN_MASK;
  return EFI_SUCCESS;
}

UINT32 GpioReadPadDw0() { return MmioRead32(GpioStrapPadCfgAddress(0)); }
