// Setup bytes adjusted at every driver start, and the platform flags patched
// at ready-to-boot, depending on a device two bridge levels below root port
// 00:1C.6.
#include "board/guids.h"
#include "board/pci_address.h"
#include "board/platform_flags.h"
#include "board/setup_config.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "hal/hal.h"

namespace {

constexpr UINT32 PCI_NO_FUNCTION = 0xFFFFFFFF;
constexpr UINT8 ROOT_PORT_COMMAND_ENABLE =
    PCI_COMMAND_IO_SPACE | PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER;

constexpr UINT32 ROOT_PORT_CFG = PciEcamAddress(PCI_CFG_ADDRESS(0, 0x1C, 6, 0));
// Bus numbers given when nothing has numbered the path yet: the root port's
// secondary bus 0x22 holds a bridge whose secondary bus 0x23 holds the device.
constexpr UINT8 ASSIGNED_BRIDGE_BUS = 0x22;
constexpr UINT8 ASSIGNED_DEVICE_BUS = 0x23;
constexpr UINT32 BusNumbers(UINT8 Primary, UINT8 Secondary, UINT8 Subordinate) {
  return (UINT32)Subordinate << 16 | (UINT32)Secondary << 8 | Primary;
}
constexpr UINT32 ROOT_PORT_BUS_NUMBERS = BusNumbers(0, ASSIGNED_BRIDGE_BUS, ASSIGNED_DEVICE_BUS);
constexpr UINT32 BRIDGE_BUS_NUMBERS =
    BusNumbers(ASSIGNED_BRIDGE_BUS, ASSIGNED_DEVICE_BUS, ASSIGNED_DEVICE_BUS);
constexpr UINT32 BRIDGE_CFG = PciEcamAddress(PCI_CFG_ADDRESS(ASSIGNED_BRIDGE_BUS, 0, 0, 0));
static_assert(ROOT_PORT_CFG == 0xE00E6000 && BRIDGE_CFG == 0xE2200000);
static_assert(ROOT_PORT_BUS_NUMBERS == 0x00232200 && BRIDGE_BUS_NUMBERS == 0x00232322);

// Reads the whole Setup record. A stored record of another size is not the
// layout these offsets belong to: it counts as a failed read, so nothing
// unread is ever written back.
EFI_STATUS ReadSetup(UINT8 *Setup, UINT32 *Attributes) {
  UINTN DataSize = SETUP_CONFIG_SIZE;
  EFI_STATUS Status = gRuntimeServices->GetVariable(const_cast<CHAR16 *>(kSetupVariableName),
                                                    const_cast<EFI_GUID *>(&gSetupVariableGuid),
                                                    Attributes, &DataSize, Setup);
  if (Status == EFI_SUCCESS && DataSize != SETUP_CONFIG_SIZE) return EFI_BAD_BUFFER_SIZE;
  return Status;
}

void WriteSetup(UINT8 *Setup, UINT32 Attributes) {
  gRuntimeServices->SetVariable(const_cast<CHAR16 *>(kSetupVariableName),
                                const_cast<EFI_GUID *>(&gSetupVariableGuid), Attributes,
                                SETUP_CONFIG_SIZE, Setup);
}

void ExchangeOneAndTwo(UINT8 *Option) {
  if (*Option == 1)
    *Option = 2;
  else if (*Option == 2)
    *Option = 1;
}

}  // namespace

BOOLEAN IsDeviceBehindRootPortPresent() {
  if (MmioRead32(ROOT_PORT_CFG + PCI_ID_OFFSET) == PCI_NO_FUNCTION) return FALSE;

  UINT32 Target;
  UINT32 Buses = MmioRead32(ROOT_PORT_CFG + PCI_BRIDGE_BUS_NUMBERS_OFFSET);
  if (Buses == 0) {
    // Nothing has numbered the buses yet; these numbers stay in place.
    MmioWrite8(ROOT_PORT_CFG + PCI_COMMAND_OFFSET, ROOT_PORT_COMMAND_ENABLE);
    MmioWrite32(ROOT_PORT_CFG + PCI_BRIDGE_BUS_NUMBERS_OFFSET, ROOT_PORT_BUS_NUMBERS);
    MmioWrite32(BRIDGE_CFG + PCI_BRIDGE_BUS_NUMBERS_OFFSET, BRIDGE_BUS_NUMBERS);
    Target = PciEcamAddress(PCI_CFG_ADDRESS(ASSIGNED_DEVICE_BUS, 0, 0, 0));
  } else {
    UINT8 Subordinate = (UINT8)(Buses >> 16);
    if (Subordinate == 0) return FALSE;
    Target = PciEcamAddress(PCI_CFG_ADDRESS(Subordinate, 0, 0, 0));
  }
  return MmioRead32(Target + PCI_ID_OFFSET) != PCI_NO_FUNCTION;
}

EFI_STATUS AdjustSetupVariable() {
  UINT8 First[SETUP_CONFIG_SIZE];
  UINT32 FirstAttributes;
  EFI_STATUS Status = ReadSetup(First, &FirstAttributes);
  if (Status == EFI_SUCCESS && IsDeviceBehindRootPortPresent()) {
    First[SETUP_ROOT_PORT_DEVICE_OPTION] = 0;
    WriteSetup(First, FirstAttributes);
  }

  // Read again so that the exchange works on what the first write stored.
  UINT8 Second[SETUP_CONFIG_SIZE];
  UINT32 SecondAttributes;
  if (ReadSetup(Second, &SecondAttributes) != EFI_SUCCESS) return Status;
  ExchangeOneAndTwo(&Second[SETUP_SWAP_OPTION_A]);
  ExchangeOneAndTwo(&Second[SETUP_SWAP_OPTION_B]);
  WriteSetup(Second, SecondAttributes);
  return Status;
}

VOID EFIAPI OnReadyToBootPatch(EFI_EVENT Event, VOID *) {
  if (IsDeviceBehindRootPortPresent()) {
    PLATFORM_FLAGS_PROTOCOL *Flags = NULL;
    EFI_STATUS Status = gBootServices->LocateProtocol(
        const_cast<EFI_GUID *>(&gPlatformFlagsProtocolGuid), NULL, (VOID **)&Flags);
    if (Status == EFI_SUCCESS && Flags != NULL && Flags->Record != NULL) {
      // Ordinary memory at an odd offset: one unaligned 32-bit read-modify-write.
      typedef UINT32 UnalignedUint32 __attribute__((aligned(1), may_alias));
      *(UnalignedUint32 *)(Flags->Record + PLATFORM_FLAGS_PATCH_OFFSET) &=
          PLATFORM_FLAGS_PATCH_MASK;
    }
  }
  // The patch belongs to the first ready-to-boot only.
  gBootServices->CloseEvent(Event);
}
