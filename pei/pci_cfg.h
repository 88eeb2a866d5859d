// PCI configuration access through the memory-mapped window: each operation
// is exactly the accesses named, at the width named.
#pragma once
#include "board/pci_address.h"

UINT16 PciCfgRead16(UINT64 Address);
UINT16 PciCfgWrite16(UINT64 Address, UINT16 Value);
UINT16 PciCfgOr16(UINT64 Address, UINT16 OrData);
UINT16 PciCfgAndThenOr16(UINT64 Address, UINT16 AndData, UINT16 OrData);
UINT32 PciCfgRead32(UINT64 Address);
UINT32 PciCfgWrite32(UINT64 Address, UINT32 Value);
