// GPIO registers in the PCH private configuration space: one-bit-per-pad group
// registers, pad configuration words, and the two lock registers, which take
// writes only as a sideband message.
#pragma once
#include "gpio/pch_series.h"

constexpr UINT32 PRIVATE_CFG_BASE = 0xFD000000;
constexpr UINT32 PRIVATE_CFG_PORT_SHIFT = 16;

constexpr UINTN PrivateCfgAddress(UINT8 PortId, UINT32 Offset) {
  return PRIVATE_CFG_BASE | ((UINT32)PortId << PRIVATE_CFG_PORT_SHIFT) | Offset;
}

enum GpioRegKind : UINT32 {
  GpioRegHostMode = 0,
  GpioRegGpeEnable = 1,
  GpioRegGpeStatus = 2,
  GpioRegSmiEnable = 3,
  GpioRegSmiStatus = 4,
  GpioRegNmiEnable = 5,
  GpioRegCfgLock = 6,
  GpioRegOutputLock = 7,
};

// Consecutive blocks of the one-bit registers are 4 bytes apart; the two lock
// registers of a block sit side by side, so each lock kind steps by 8.
constexpr UINT32 GPIO_REG_STRIDE = 4;
constexpr UINT32 GPIO_LOCK_REG_STRIDE = 8;
constexpr UINT32 GPIO_REG_INDEX_SHIFT = 5;

// Pad configuration words: 16 bytes per pad, DW0-DW2 at +0, +4, +8.
constexpr UINT32 GPIO_PAD_CFG_SIZE = 16;
constexpr UINT32 GPIO_PAD_CFG_WORD_SIZE = 4;
constexpr UINT8 GPIO_PAD_CFG_WORDS = 3;
constexpr UINT32 PAD_DW0_TX_STATE = 1u << 0;  // output level; guarded by the output lock
constexpr UINT32 PAD_DW0_RX_STATE = 1u << 1;  // input level, read-only

// Ownership: a 4-bit field per pad, eight pads per register; owner 0 is the host.
constexpr UINT32 GPIO_OWN_PADS_PER_REG = 8;
constexpr UINT32 GPIO_OWN_FIELD_BITS = 4;
constexpr UINT32 GPIO_OWN_MASK = 0x3;
constexpr UINT32 GPIO_OWNER_HOST = 0;

BOOLEAN GpioIsValidGroupReg(UINT32 Group, UINT32 RegIndex);
EFI_STATUS GpioReadGroupReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 *Value);
EFI_STATUS GpioUpdateGroupReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 AndMask,
                              UINT32 OrValue);
EFI_STATUS GpioWriteLockReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 AndMask,
                            UINT32 OrValue);
EFI_STATUS GpioReadCfgLock(UINT32 Group, UINT32 RegIndex, UINT32 *Value);
EFI_STATUS GpioReadOutputLock(UINT32 Group, UINT32 RegIndex, UINT32 *Value);
EFI_STATUS GpioUnlockCfg(UINT32 Group, UINT32 RegIndex, UINT32 PadBits);
EFI_STATUS GpioLockCfg(UINT32 Group, UINT32 RegIndex, UINT32 PadBits);
EFI_STATUS GpioUnlockOutput(UINT32 Group, UINT32 RegIndex, UINT32 PadBits);
EFI_STATUS GpioLockOutput(UINT32 Group, UINT32 RegIndex, UINT32 PadBits);

// The module's strap pad in VARIANT_STRAP_GROUP.
EFI_STATUS GpioReadPadOwner(UINT32 *Owner);
BOOLEAN IsStrapPadHostOwned();
UINT32 GpioReadPadDw0();
void GpioWritePadCfgWord(UINT8 WordIndex, UINT32 AndMask, UINT32 OrValue);

// Address of configuration word WordIndex (0-2) of the module's strap pad.
UINTN GpioStrapPadCfgAddress(UINT32 WordIndex);
