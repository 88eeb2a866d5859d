// BoardInitDxe entry: start-up, the LAN MAC protocol, the ready-to-boot event
// and the two SMBIOS notifications, then the Setup adjustments.
#include "dxe/board/board_init_dxe.h"

#include "board/guids.h"
#include "dxe/common/dxe_startup.h"
#include "uefi/smbios.h"

PCD_PROTOCOL *gPcdProtocol = NULL;

PCD_PROTOCOL *GetCachedPcdProtocol() {
  if (gPcdProtocol != NULL) return gPcdProtocol;
  // On failure the pointer stays NULL and the next call asks again.
  gBootServices->LocateProtocol(const_cast<EFI_GUID *>(&gPcdProtocolGuid), NULL,
                                (VOID **)&gPcdProtocol);
  return gPcdProtocol;
}

namespace {

// Protocol notifications see only installations after their registration:
// the events are never signalled here.
void NotifyOnProtocol(EFI_EVENT_NOTIFY Notify, const EFI_GUID &Protocol) {
  EFI_EVENT Event;
  VOID *Registration;
  if (gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, NULL, &Event) !=
      EFI_SUCCESS)
    return;
  gBootServices->RegisterProtocolNotify(const_cast<EFI_GUID *>(&Protocol), Event, &Registration);
}

}  // namespace

EFI_STATUS InitializeBoardDxe() {
  // A new handle: the image handle is not used for the protocol.
  EFI_HANDLE Handle = NULL;
  gBootServices->InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID *>(&gOnboardLanMacProtocolGuid), EFI_NATIVE_INTERFACE,
      const_cast<ONBOARD_LAN_MAC_PROTOCOL *>(&gOnboardLanMacProtocol.Protocol));

  EFI_EVENT Event;
  gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBootPatch, NULL,
                               &gEfiEventReadyToBootGuid, &Event);

  NotifyOnProtocol(UpdateSmbiosProductNames, gEfiSmbiosProtocolGuid);
  NotifyOnProtocol(PruneSmbiosRecords, gSmbiosEditProtocolGuid);

  return AdjustSetupVariable();
}

extern "C" EFI_STATUS EFIAPI BoardInitDxeEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  DxeDriverStartup(ImageHandle, SystemTable);
  EFI_STATUS Status = InitializeBoardDxe();
  // The protocol and the notifications now point into this image: an error
  // result would have the core unload it under them. A failed Setup read only
  // means the Setup bytes were left as they were.
  return EFI_ERROR(Status) ? EFI_SUCCESS : Status;
}
