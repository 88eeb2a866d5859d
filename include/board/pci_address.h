// Memory-mapped PCI Express configuration space of this board.
#pragma once
#include "uefi/base.h"

// Fixed at build time: the window is never discovered at run time.
constexpr UINT32 PCIE_ECAM_BASE = 0xE0000000;

// bus << 20 | device << 15 | function << 12 | register
constexpr UINT64 PCI_CFG_ADDRESS(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return ((UINT64)Bus << 20) | ((UINT64)Device << 15) | ((UINT64)Function << 12) | Register;
}

// Memory address of a configuration register; formed in 32 bits.
constexpr UINT32 PciEcamAddress(UINT64 CfgAddress) {
  return (UINT32)(PCIE_ECAM_BASE + (UINT32)CfgAddress);
}

// Configuration header registers, the same in type 0 and type 1 headers.
constexpr UINT32 PCI_ID_OFFSET = 0x00;  // vendor ID, device ID in the upper half
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_BAR0_OFFSET = 0x10;
// Type 1 only: primary, secondary and subordinate bus and secondary latency, one per byte.
constexpr UINT32 PCI_BRIDGE_BUS_NUMBERS_OFFSET = 0x18;
constexpr UINT32 PCI_SUBORDINATE_BUS_OFFSET = 0x1A;

constexpr UINT16 PCI_COMMAND_IO_SPACE = 1u << 0;
constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 1u << 1;
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 1u << 2;

static_assert(PCI_CFG_ADDRESS(0, 31, 0, 0x02) == 0x000F8002);
static_assert(PCI_CFG_ADDRESS(0, 31, 1, 0xD8) == 0x000F90D8);
