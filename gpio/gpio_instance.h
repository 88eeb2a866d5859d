// What differs between the two modules that carry the GPIO read path: their
// strap pad, and how they reach the LPC/eSPI controller's configuration space.
#pragma once
#include "gpio/pch_series.h"

#if defined(BOARD_MODULE_PEI)
#include "pei/pci_cfg.h"

constexpr UINT32 GPIO_STRAP_PAD = 0;

inline UINT16 GpioReadLpcDeviceId() { return PciCfgRead16(PCH_LPC_DEVICE_ID_ADDRESS); }

#elif defined(BOARD_MODULE_BOARD_DXE)
#include "hal/hal.h"

constexpr UINT32 GPIO_STRAP_PAD = 1;

inline UINT16 GpioReadLpcDeviceId() {
  return MmioRead16(PciEcamAddress(PCH_LPC_DEVICE_ID_ADDRESS));
}

#else
#error "the GPIO services are built only into BoardInitPei and BoardInitDxe"
#endif

// One-bit-per-pad registers cover 32 pads each.
constexpr UINT32 GPIO_PADS_PER_REG = 32;
constexpr UINT32 GPIO_STRAP_REG_INDEX = GPIO_STRAP_PAD / GPIO_PADS_PER_REG;
constexpr UINT32 GPIO_STRAP_PAD_BIT = 1u << (GPIO_STRAP_PAD % GPIO_PADS_PER_REG);
