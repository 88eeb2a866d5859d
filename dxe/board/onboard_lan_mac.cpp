// ONBOARD_LAN_MAC_PROTOCOL: the MAC addresses of the two onboard Ethernet
// controllers, read from their BAR0 registers. The platform configuration
// database says where the controllers sit.
#include "board/pci_address.h"
#include "dxe/board/board_init_dxe.h"
#include "hal/hal.h"

namespace {

constexpr UINT32 PCI_BAR_MEMORY_BASE_MASK = ~0xFu;
// I/O space and everything else off.
constexpr UINT8 LAN_COMMAND_FOR_READ = PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER;

constexpr UINT32 LAN_ID_0D4C = 0x0D4C8086;
constexpr UINT32 LAN_ID_15F2 = 0x15F28086;
constexpr UINT32 LAN_ID_15F3 = 0x15F38086;
// Receive address 0 of the 0x0D4C controller; the 0x15F2/0x15F3 controllers
// mirror their address at the start of the register space.
constexpr UINT32 LAN_0D4C_MAC_LOW = 0x5400;
constexpr UINT32 LAN_15FX_MAC_LOW = 0x40;
constexpr UINT32 LAN_MAC_HIGH_FROM_LOW = 4;

// Configuration space of a function given as bus << 8 | device << 3 | function.
UINT32 LanCfgBase(UINT16 Address) { return PCIE_ECAM_BASE + (UINT32)Address * 4096; }

}  // namespace

const ONBOARD_LAN_MAC_PROTOCOL_IMAGE gOnboardLanMacProtocol = {
    {&OnboardLanMacFalse, NULL, &OnboardLanMacGet, &OnboardLanMacFalse}, {}};

BOOLEAN EFIAPI OnboardLanMacFalse() { return FALSE; }

EFI_STATUS ReadOnboardLanMac(UINT16 Address, LAN_MAC_LIST *List) {
  UINT32 Cfg = LanCfgBase(Address);
  UINT32 MacLow;
  switch (MmioRead32(Cfg + PCI_ID_OFFSET)) {
    case LAN_ID_0D4C:
      MacLow = LAN_0D4C_MAC_LOW;
      break;
    case LAN_ID_15F2:
    case LAN_ID_15F3:
      MacLow = LAN_15FX_MAC_LOW;
      break;
    default:
      return EFI_SUCCESS;
  }

  UINT8 *Entry = List->Address[List->Count];
  List->Count++;

  // The registers answer only with memory decoding on; the caller's command
  // byte comes back afterwards.
  UINT8 Command = MmioRead8(Cfg + PCI_COMMAND_OFFSET);
  MmioWrite8(Cfg + PCI_COMMAND_OFFSET, LAN_COMMAND_FOR_READ);
  // Only the low 32 bits of BAR0 count: the registers must lie below 4 GiB.
  UINT32 Base = MmioRead32(Cfg + PCI_BAR0_OFFSET) & PCI_BAR_MEMORY_BASE_MASK;
  UINT32 Low = MmioRead32((UINT32)(Base + MacLow));
  UINT32 High = MmioRead32((UINT32)(Base + MacLow + LAN_MAC_HIGH_FROM_LOW));
  for (UINTN Byte = 0; Byte < 4; Byte++) Entry[Byte] = (UINT8)(Low >> (8 * Byte));
  Entry[4] = (UINT8)High;
  Entry[5] = (UINT8)(High >> 8);
  MmioWrite8(Cfg + PCI_COMMAND_OFFSET, Command);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnboardLanMacGet(UINT8 *Buffer1, LAN_MAC_LIST *List2) {
  LAN_MAC_LIST *List1 = (LAN_MAC_LIST *)(Buffer1 + ONBOARD_LAN_MAC_BUFFER1_LIST);
  List1->Count = 0;
  PCD_PROTOCOL *Pcd = GetCachedPcdProtocol();
  // Without the configuration database neither controller can be found.
  if (Pcd == NULL) {
    List2->Count = 0;
    return EFI_NOT_FOUND;
  }
  ReadOnboardLanMac((UINT16)Pcd->Get32(PCD_TOKEN_LAN1_PCI_ADDRESS), List1);

  List2->Count = 0;
  Pcd = GetCachedPcdProtocol();
  UINT16 Bridge = (UINT16)Pcd->Get32(PCD_TOKEN_LAN2_BRIDGE_PCI_ADDRESS);
  UINT8 Bus = MmioRead8(LanCfgBase(Bridge) + PCI_SUBORDINATE_BUS_OFFSET);
  ReadOnboardLanMac((UINT16)(Bus << 8), List2);
  return EFI_SUCCESS;
}
