// BoardInitDxe: board-specific DXE work. The entry publishes the onboard LAN
// MAC protocol, registers three notifications and adjusts the Setup variable;
// everything later happens in those notifications and in protocol calls.
#pragma once
#include "board/onboard_lan_mac.h"
#include "uefi/dxe.h"
#include "uefi/pcd.h"

extern "C" EFI_STATUS EFIAPI BoardInitDxeEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS InitializeBoardDxe();

// PCD_PROTOCOL, located once and then kept; NULL while it cannot be found.
extern PCD_PROTOCOL *gPcdProtocol;
PCD_PROTOCOL *GetCachedPcdProtocol();

// SMBIOS product names and record pruning, run when their protocols appear.
VOID EFIAPI UpdateSmbiosProductNames(EFI_EVENT Event, VOID *Context);
VOID EFIAPI PruneSmbiosRecords(EFI_EVENT Event, VOID *Context);
// The pruning deleted the onboard-device records of a non-zero strap.
extern BOOLEAN gOnboardDevicesPruned;

// The installed LAN MAC protocol record, followed by five zero members for
// consumers that read past the fourth.
struct ONBOARD_LAN_MAC_PROTOCOL_IMAGE {
  ONBOARD_LAN_MAC_PROTOCOL Protocol;
  UINT64 Tail[5];
};
#if defined(__x86_64__)
static_assert(sizeof(ONBOARD_LAN_MAC_PROTOCOL_IMAGE) == 72);
#endif
extern const ONBOARD_LAN_MAC_PROTOCOL_IMAGE gOnboardLanMacProtocol;
EFI_STATUS EFIAPI OnboardLanMacGet(UINT8 *Buffer1, LAN_MAC_LIST *List2);
BOOLEAN EFIAPI OnboardLanMacFalse();
EFI_STATUS ReadOnboardLanMac(UINT16 Address, LAN_MAC_LIST *List);

constexpr UINTN PCD_TOKEN_LAN1_PCI_ADDRESS = 484;
constexpr UINTN PCD_TOKEN_LAN2_BRIDGE_PCI_ADDRESS = 485;

// Setup adjustments at entry and the ready-to-boot patch.
EFI_STATUS AdjustSetupVariable();
BOOLEAN IsDeviceBehindRootPortPresent();
VOID EFIAPI OnReadyToBootPatch(EFI_EVENT Event, VOID *Context);

// Bits of the 32-bit flags value at bytes 1-4 of the platform flags record
// that stay set when a device sits behind root port 00:1C.6.
constexpr UINTN PLATFORM_FLAGS_PATCH_OFFSET = 1;
constexpr UINT32 PLATFORM_FLAGS_PATCH_MASK = 0xFFC0BF8F;
