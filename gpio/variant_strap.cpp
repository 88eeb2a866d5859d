// GetVariantStrap: configure the PEI strap pad as a plain input, then read it.
#include "gpio/gpio_reg.h"
#include "gpio/pad_config.h"
#include "pei/board_info_ppi.h"

namespace {

// GPIO mode; host mode set; output off, input on, no inversion; no interrupt
// route and the enables cleared; reset domain 2; termination 0.
constexpr UINT32 PEI_STRAP_MODE_CODE = PAD_CFG_MODE_GPIO;
constexpr UINT32 PEI_STRAP_HOST_MODE_CODE = PAD_CFG_HOST_MODE_CHANGE | PAD_CFG_HOST_MODE_VALUE;
constexpr UINT32 PEI_STRAP_DIRECTION_CODE =
    PAD_CFG_DIRECTION_CHANGE | PAD_CFG_OUTPUT_DISABLE | PAD_CFG_INVERT_CHANGE;
constexpr UINT32 PEI_STRAP_ROUTE_CODE = PAD_CFG_ROUTE_ENABLES;
constexpr UINT32 PEI_STRAP_RESET_DOMAIN_2 = 5;
constexpr UINT32 PEI_STRAP_RESET_CODE = PEI_STRAP_RESET_DOMAIN_2 << PAD_CFG_RESET_SHIFT;
constexpr UINT32 PEI_STRAP_WORD0 = PEI_STRAP_MODE_CODE | PEI_STRAP_HOST_MODE_CODE |
                                   PEI_STRAP_DIRECTION_CODE | PEI_STRAP_ROUTE_CODE |
                                   PEI_STRAP_RESET_CODE;
static_assert(PEI_STRAP_WORD0 == 0x050085E1);
// Word 1: termination code 1, bits 1-8 clear.
constexpr UINT32 PEI_STRAP_WORD1_CLEAR = 0x000001FE;
constexpr UINT32 PEI_STRAP_TERM_CODE = 1;

}  // namespace

UINT8 EFIAPI GetVariantStrap() {
  GpioPadConfig Record = {0, 0};
  Record.Word0 = PEI_STRAP_WORD0;
  Record.Word1 = (Record.Word1 & ~PEI_STRAP_WORD1_CLEAR) | PEI_STRAP_TERM_CODE;
  if (EFI_ERROR(GpioApplyPadConfig(&Record))) return 0;
  if (!IsStrapPadValid() || !IsStrapPadHostOwned()) return 0;
  return (GpioReadPadDw0() & PAD_DW0_RX_STATE) != 0 ? 1 : 0;
}
