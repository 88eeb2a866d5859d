// SetupItemDxe entry point and its one protocol notification.
#include "dxe/setup_item/setup_item_dxe.h"

#include "board/guids.h"
#include "dxe/common/dxe_startup.h"
#include "dxe/setup_item/setup_item_protocol.h"

namespace {

constexpr CHAR8 SETUP_VARIABLE_NAME[] = "Setup";

constexpr UINT16 SetupItemNumbers[] = {
    0x2156, 0x2158, 0x215A, 0x2165, 0x2169, 0x216B, 0x1C91, 0x009B, 0x0099, 0x0097, 0x1FAD,
};

}  // namespace

VOID EFIAPI OnSetupItemProtocol(EFI_EVENT Event, VOID *Context) {
  SETUP_ITEM_PROTOCOL *SetupItem = NULL;
  EFI_STATUS Status = gBootServices->LocateProtocol(const_cast<EFI_GUID *>(&gSetupItemProtocolGuid),
                                                    NULL, reinterpret_cast<VOID **>(&SetupItem));
  // Keep the event: the next installation of the protocol runs this again.
  if (EFI_ERROR(Status) || SetupItem == NULL || SetupItem->ProcessItem == NULL) return;
  for (UINT16 ItemNumber : SetupItemNumbers) {
    SetupItem->ProcessItem(const_cast<CHAR8 *>(SETUP_VARIABLE_NAME), ItemNumber);
  }
  gBootServices->CloseEvent(Event);
}

extern "C" EFI_STATUS EFIAPI SetupItemDxeEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  DxeDriverStartup(ImageHandle, SystemTable);
  EFI_EVENT Event;
  EFI_STATUS Status =
      gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSetupItemProtocol, NULL, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration;
  return gBootServices->RegisterProtocolNotify(const_cast<EFI_GUID *>(&gSetupItemProtocolGuid),
                                               Event, &Registration);
}
