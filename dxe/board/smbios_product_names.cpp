// The SMBIOS system (type 1) and baseboard (type 2) product strings follow the
// board variant that the DXE strap pad names.
#include "board/guids.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "gpio/variant_strap.h"
#include "uefi/smbios.h"

namespace {

// The producer publishes the default variant's model; the strap-1 variant
// gets its own.
constexpr CHAR8 kDefaultModel[] = "RQ40MT-7H";
constexpr CHAR8 kStrap1Model[] = "RQ40LV-2";

// Product Name (type 1) and Product (type 2) string numbers sit at byte 5.
constexpr UINT8 SMBIOS_PRODUCT_STRING_FIELD = 5;

// String N (from 1) of a record's string set, or NULL when the record has
// fewer strings. Never reads past the set's terminating NUL.
const CHAR8 *FindSmbiosString(const UINT8 *Record, UINTN N) {
  const CHAR8 *String = (const CHAR8 *)Record + Record[1];
  for (UINTN Index = 1;; Index++) {
    if (*String == '\0') return NULL;  // the set ends before string N
    if (Index == N) return String;
    while (*String != '\0') String++;
    String++;
  }
}

bool IsDefaultModel(const CHAR8 *String) {
  for (UINTN Index = 0;; Index++) {
    if (String[Index] != kDefaultModel[Index]) return false;
    if (kDefaultModel[Index] == '\0') return true;
  }
}

}  // namespace

VOID EFIAPI UpdateSmbiosProductNames(EFI_EVENT Event, VOID *) {
  EFI_SMBIOS_PROTOCOL *Smbios = NULL;
  EFI_STATUS Status = gBootServices->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmbiosProtocolGuid),
                                                    NULL, (VOID **)&Smbios);
  if (EFI_ERROR(Status) || Smbios == NULL) return;

  // Without a strap reading the variant is unknown: the records keep what the
  // producer wrote.
  UINT32 Strap = 0;
  if (!EFI_ERROR(GetDxeVariantStrap(&Strap))) {
    CHAR8 Model[sizeof(kDefaultModel)];
    const CHAR8 *Chosen = Strap != 0 ? kStrap1Model : kDefaultModel;
    for (UINTN Index = 0;; Index++) {
      Model[Index] = Chosen[Index];
      if (Chosen[Index] == '\0') break;
    }

    for (EFI_SMBIOS_TYPE Type = 1; Type <= 2; Type++) {
      EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
      EFI_SMBIOS_TABLE_HEADER *Header = NULL;
      if (EFI_ERROR(Smbios->GetNext(Smbios, &Handle, &Type, &Header, NULL)) || Header == NULL)
        continue;
      const UINT8 *Record = (const UINT8 *)Header;
      // A formatted area too short to hold the field has no product string.
      if (Record[1] <= SMBIOS_PRODUCT_STRING_FIELD) continue;
      Handle = (EFI_SMBIOS_HANDLE)(Record[2] | Record[3] << 8);
      UINTN StringNumber = Record[SMBIOS_PRODUCT_STRING_FIELD];
      if (StringNumber == 0) continue;
      const CHAR8 *Product = FindSmbiosString(Record, StringNumber);
      if (Product == NULL || !IsDefaultModel(Product)) continue;
      Smbios->UpdateString(Smbios, &Handle, &StringNumber, Model);
    }
  }

  gBootServices->CloseEvent(Event);
}
