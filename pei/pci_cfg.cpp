#include "pei/pci_cfg.h"

#include "hal/hal.h"

UINT16 PciCfgRead16(UINT64 Address) { return MmioRead16(PciEcamAddress(Address)); }

UINT16 PciCfgWrite16(UINT64 Address, UINT16 Value) {
  MmioWrite16(PciEcamAddress(Address), Value);
  return Value;
}

UINT16 PciCfgOr16(UINT64 Address, UINT16 OrData) {
  return MmioOr16(PciEcamAddress(Address), OrData);
}

UINT16 PciCfgAndThenOr16(UINT64 Address, UINT16 AndData, UINT16 OrData) {
  return MmioAndThenOr16(PciEcamAddress(Address), AndData, OrData);
}

UINT32 PciCfgRead32(UINT64 Address) { return MmioRead32(PciEcamAddress(Address)); }

UINT32 PciCfgWrite32(UINT64 Address, UINT32 Value) {
  MmioWrite32(PciEcamAddress(Address), Value);
  return Value;
}
