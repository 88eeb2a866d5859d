// PCH series detection and the GPIO group tables. Every GPIO operation starts
// here: which PCH is fitted, and which community and registers a group uses.
#pragma once
#include "board/pci_address.h"
#include "uefi/base.h"

enum PchSeries : UINT8 {
  PCH_SERIES_H = 1,
  PCH_SERIES_LP = 2,
  PCH_SERIES_UNKNOWN = 0xFF,
};

// Device ID of the LPC/eSPI controller; its low five bits vary by SKU and stepping.
constexpr UINT64 PCH_LPC_DEVICE_ID_ADDRESS = PCI_CFG_ADDRESS(0, 31, 0, 0x02);
constexpr UINT16 PCH_LPC_DEVICE_ID_MASK = 0xFFE0;
constexpr UINT16 PCH_LPC_DEVICE_ID_H = 0x4380;
constexpr UINT16 PCH_LPC_DEVICE_ID_LP = 0xA080;

// One row of a group table. Register columns are offsets in the private
// configuration space of the group's community, for the group's first 32 pads.
struct GpioGroupInfo {
  UINT16 PortId;
  UINT16 OwnershipReg;
  UINT16 HostModeReg;
  UINT16 IrqStatusReg;
  UINT16 IrqEnableReg;
  UINT16 GpeStatusReg;
  UINT16 GpeEnableReg;
  UINT16 SmiStatusReg;
  UINT16 SmiEnableReg;
  UINT16 NmiStatusReg;
  UINT16 NmiEnableReg;
  UINT16 CfgLockReg;
  UINT16 OutputLockReg;
  UINT16 PadConfigBase;
  UINT16 PadCount;
};
static_assert(sizeof(GpioGroupInfo) == 30);
static_assert(alignof(GpioGroupInfo) == 2);
static_assert(__builtin_offsetof(GpioGroupInfo, HostModeReg) == 4);
static_assert(__builtin_offsetof(GpioGroupInfo, CfgLockReg) == 22);
static_assert(__builtin_offsetof(GpioGroupInfo, PadCount) == 28);

// The group has no register of this kind.
constexpr UINT16 REG_ABSENT = 0xFFFF;
constexpr UINT16 GPIO_PORT_ID_MASK = 0x00FF;

// Group number: series prefix in bits 8-15, table row in the low bits.
constexpr UINT32 GPIO_GROUP_ROW_MASK = 0x1F;
constexpr UINT32 GPIO_GROUP_PREFIX_SHIFT = 8;
constexpr UINT32 GPIO_GROUP_PREFIX_H = 0x08;
constexpr UINT32 GPIO_GROUP_PREFIX_LP = 0x09;
constexpr UINT32 GPIO_GROUP_COUNT_H = 19;
constexpr UINT32 GPIO_GROUP_COUNT_LP = 18;

// Both board strap pads lie in this group (row 15 of the H table).
constexpr UINT32 VARIANT_STRAP_GROUP = 0x080F;
constexpr UINT32 VARIANT_STRAP_ROW = VARIANT_STRAP_GROUP & GPIO_GROUP_ROW_MASK;

// The only groups of the community whose reset domains are numbered differently.
constexpr UINT32 GPIO_ALT_RESET_GROUP_H = 0x0809;
constexpr UINT32 GPIO_ALT_RESET_GROUP_LP = 0x0905;

extern const GpioGroupInfo GpioGroupTableH[GPIO_GROUP_COUNT_H];
extern const GpioGroupInfo GpioGroupTableLp[GPIO_GROUP_COUNT_LP];

// Series found by the last detection; PCH_SERIES_UNKNOWN until then. The PEI
// module may run from flash, where a write here does not stick, so nothing
// relies on reading back what was stored.
extern volatile UINT8 gPchSeriesCache;

PchSeries GetPchSeries();
BOOLEAN IsPchLp();
const GpioGroupInfo *GetGpioGroupTable(UINT32 *RowCount);
UINT32 GetGpioGroupNumber(UINT32 RowIndex);
UINT32 GetLastGpioGroupNumber();
UINT16 GetGpioGroupPadCount(UINT32 Group);
BOOLEAN IsGpioAltResetGroup(UINT32 Group);
// The module's strap pad exists on this PCH.
BOOLEAN IsStrapPadValid();
