// Pad configuration from a compact record in which every setting carries its
// own change bit, and the HOB that lists pads whose locks must stay open.
#pragma once
#include "gpio/pch_series.h"

struct GpioPadConfig {
  UINT32 Word0;
  UINT32 Word1;
};
static_assert(sizeof(GpioPadConfig) == 8);

// Word 0 fields.
constexpr UINT32 PAD_CFG_MODE_CODE_MASK = 0x0000001F;
constexpr UINT32 PAD_CFG_MODE_CHANGE_MASK = 0x0000000F;
constexpr UINT32 PAD_CFG_MODE_VALUE_MASK = 0x0000000E;
constexpr UINT32 PAD_CFG_MODE_GPIO = 1;  // whole ModeCode: change to mode 0
constexpr UINT32 PAD_CFG_HOST_MODE_CHANGE = 1u << 5;
constexpr UINT32 PAD_CFG_HOST_MODE_VALUE = 1u << 6;
constexpr UINT32 PAD_CFG_DIRECTION_SHIFT = 7;
constexpr UINT32 PAD_CFG_DIRECTION_CODE_MASK = 0x00001F80;
constexpr UINT32 PAD_CFG_DIRECTION_CHANGE_MASK = 0x00000380;
constexpr UINT32 PAD_CFG_DIRECTION_VALUE_MASK = 0x00000300;
constexpr UINT32 PAD_CFG_DIRECTION_CHANGE = 1u << 7;
constexpr UINT32 PAD_CFG_OUTPUT_DISABLE = 1u << 8;
constexpr UINT32 PAD_CFG_INPUT_DISABLE = 1u << 9;
constexpr UINT32 PAD_CFG_INVERT_CHANGE = 1u << 10;
constexpr UINT32 PAD_CFG_INVERT_CHANGE_MASK = 0x00000C00;
constexpr UINT32 PAD_CFG_INVERT_VALUE_MASK = 0x00000800;
constexpr UINT32 PAD_CFG_DIRECTION_OUTPUT_ONLY = 5;  // whole DirectionCode
constexpr UINT32 PAD_CFG_OUTPUT_CHANGE_MASK = 0x00006000;
constexpr UINT32 PAD_CFG_OUTPUT_VALUE_MASK = 0x00004000;
constexpr UINT32 PAD_CFG_ROUTE_CHANGE_MASK = 0x000F8000;
constexpr UINT32 PAD_CFG_ROUTE_VALUE_MASK = 0x000F0000;
constexpr UINT32 PAD_CFG_ROUTE_ENABLES = 1u << 15;  // enable registers follow the route
constexpr UINT32 PAD_CFG_ROUTE_NMI = 1u << 16;
constexpr UINT32 PAD_CFG_ROUTE_SMI = 1u << 17;
constexpr UINT32 PAD_CFG_ROUTE_SCI = 1u << 18;
constexpr UINT32 PAD_CFG_EVENT_CHANGE_MASK = 0x00700000;
constexpr UINT32 PAD_CFG_EVENT_VALUE_MASK = 0x00600000;
constexpr UINT32 PAD_CFG_RESET_CHANGE_MASK = 0x3F000000;
constexpr UINT32 PAD_CFG_RESET_SHIFT = 24;

// Word 1 fields.
constexpr UINT32 PAD_CFG_TERM_CHANGE_MASK = 0x0000001F;
constexpr UINT32 PAD_CFG_TERM_VALUE_MASK = 0x0000001E;
constexpr UINT32 PAD_CFG_UNLOCK_SHIFT = 9;  // CfgLockCode, then OutputLockCode
constexpr UINT32 PAD_CFG_UNLOCK_MASK = 0xF;
constexpr UINT32 PAD_CFG_LOCK_CODE_MASK = 0x3;
constexpr UINT32 PAD_CFG_LOCK_CODE_KEEP_UNLOCKED = 3;
constexpr UINT32 PAD_CFG_OVERRIDE_CHANGE_MASK = 0x00006000;
constexpr UINT32 PAD_CFG_OVERRIDE_VALUE_MASK = 0x00004000;

// Unlock requests: CfgLockCode in bits 0-1, OutputLockCode in bits 2-3.
constexpr UINT32 GPIO_UNLOCK_CFG_SHIFT = 0;
constexpr UINT32 GPIO_UNLOCK_OUTPUT_SHIFT = 2;

// Pad configuration word fields that a record can set.
constexpr UINT32 PAD_DW0_RESET_MASK = 0xC0000000;
constexpr UINT32 PAD_DW0_RESET_SHIFT = 30;
constexpr UINT32 PAD_DW0_INPUT_OVERRIDE = 0x10000000;
constexpr UINT32 PAD_DW0_EVENT_MASK = 0x06000000;
constexpr UINT32 PAD_DW0_INVERT = 0x00800000;
constexpr UINT32 PAD_DW0_ROUTE_MASK = 0x001E0000;
constexpr UINT32 PAD_DW0_MODE_MASK = 0x00001C00;
constexpr UINT32 PAD_DW0_DIRECTION_MASK = 0x00000300;
constexpr UINT32 PAD_DW1_TERM_MASK = 0x00003C00;

struct GpioUnlockEntry {
  UINT32 CfgUnlockBits;
  UINT32 OutputUnlockBits;
};
static_assert(sizeof(GpioUnlockEntry) == 8);

EFI_STATUS GpioApplyPadConfig(const GpioPadConfig *Record);
EFI_STATUS GpioBuildPadCfgMasks(const GpioPadConfig *Record, UINT32 Values[], UINT32 Masks[]);
UINT32 GpioTranslateResetCode(UINT32 Group, UINT8 Code);
UINT32 GetGpioUnlockEntryIndex(UINT32 Row, UINT32 Block);
GpioUnlockEntry *CreateGpioUnlockHob();
UINT32 GetGpioUnlockEntries(GpioUnlockEntry **Entries);
EFI_STATUS RecordGpioUnlock(UINT32 Request);
