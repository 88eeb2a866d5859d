// The SMBIOS table carries onboard-device (type 41) and port-connector
// (type 8) records for both board variants; the ones the fitted variant lacks
// are deleted.
#include "board/guids.h"
#include "board/smbios_edit.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "gpio/variant_strap.h"

namespace {

constexpr UINT8 SMBIOS_TYPE_PORT_CONNECTOR = 8;
constexpr UINT8 SMBIOS_TYPE_ONBOARD_DEVICES_EXTENDED = 41;

UINT16 RecordHandle(const EFI_SMBIOS_TABLE_HEADER *Record) {
  const UINT8 *Bytes = (const UINT8 *)Record;
  return (UINT16)(Bytes[2] | Bytes[3] << 8);
}

}  // namespace

// Set once the onboard-device records of a non-zero strap are gone: a later
// run then only retries the port query, since counting type 41 instances in
// the changed table would pick records the board has.
BOOLEAN gOnboardDevicesPruned = FALSE;

VOID EFIAPI PruneSmbiosRecords(EFI_EVENT Event, VOID *) {
  UINT32 Strap = 0;
  // Deleting by a guessed variant would destroy records the board has: with no
  // strap reading nothing is deleted, and the reading would not change later.
  if (EFI_ERROR(GetDxeVariantStrap(&Strap))) {
    gBootServices->CloseEvent(Event);
    return;
  }

  SMBIOS_EDIT_PROTOCOL *Edit = NULL;
  EFI_STATUS Status = gBootServices->LocateProtocol(
      const_cast<EFI_GUID *>(&gSmbiosEditProtocolGuid), NULL, (VOID **)&Edit);
  if (EFI_ERROR(Status) || Edit == NULL) return;

  EFI_SMBIOS_TABLE_HEADER *Record = NULL;
  UINT64 Extra;
  UINT8 Type = SMBIOS_TYPE_ONBOARD_DEVICES_EXTENDED;
  UINT8 Instance = 4;
  if (Strap != 0) {
    if (!gOnboardDevicesPruned) {
      if (EFI_ERROR(Edit->GetRecordCopy(SMBIOS_TYPE_ONBOARD_DEVICES_EXTENDED, 1, &Record, &Extra)))
        return;
      UINT16 Handle = RecordHandle(Record);
      Edit->DeleteRecord(Handle);
      Edit->DeleteRecord((UINT16)(Handle + 2));
      gBootServices->FreePool(Record);
      gOnboardDevicesPruned = TRUE;
    }
    Type = SMBIOS_TYPE_PORT_CONNECTOR;
    Instance = 3;
  }

  if (EFI_ERROR(Edit->GetRecordCopy(Type, Instance, &Record, &Extra))) return;
  Edit->DeleteRecord(RecordHandle(Record));
  gBootServices->FreePool(Record);
  gBootServices->CloseEvent(Event);
}
