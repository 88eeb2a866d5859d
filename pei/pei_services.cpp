#include "pei/pei_services.h"

#include "board/guids.h"
#include "hal/hal.h"

namespace {

const EFI_HOB_GENERIC_HEADER *Header(const VOID *Hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
}

// GUIDs are compared and copied as four 32-bit words.
const UINT32 *GuidWords(const EFI_GUID *Guid) { return reinterpret_cast<const UINT32 *>(Guid); }

}  // namespace

const EFI_PEI_SERVICES **GetPeiServicesFromIdt() {
  IA32_DESCRIPTOR Idtr;
  ReadIdtr(&Idtr);
  // The IA32 PEI core keeps the services pointer in the word below the IDT base.
  return *reinterpret_cast<const EFI_PEI_SERVICES ***>(Idtr.Base - sizeof(UINTN));
}

VOID *GetHobListHead() {
  const EFI_PEI_SERVICES **PeiServices = GetPeiServicesFromIdt();
  if (PeiServices == NULL || *PeiServices == NULL) return NULL;
  VOID *HobList = NULL;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList))) return NULL;
  return HobList;
}

VOID *NextGuidExtensionHob(VOID *Hob) {
  while (Hob != NULL) {
    UINT16 Type = Header(Hob)->HobType;
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return NULL;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION) return Hob;
    // A zero length would never reach the end of the list.
    if (Header(Hob)->HobLength == 0) return NULL;
    Hob = static_cast<UINT8 *>(Hob) + Header(Hob)->HobLength;
  }
  return NULL;
}

VOID *FindGpioUnlockHob() {
  const UINT32 *Want = GuidWords(&gGpioUnlockHobGuid);
  for (VOID *Hob = NextGuidExtensionHob(GetHobListHead()); Hob != NULL;) {
    const UINT32 *Name = GuidWords(&static_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name);
    if (Name[0] == Want[0] && Name[1] == Want[1] && Name[2] == Want[2] && Name[3] == Want[3])
      return Hob;
    if (Header(Hob)->HobLength == 0) return NULL;
    Hob = NextGuidExtensionHob(static_cast<UINT8 *>(Hob) + Header(Hob)->HobLength);
  }
  return NULL;
}

VOID *CreateGuidExtensionHob(UINT32 Length) {
  const EFI_PEI_SERVICES **PeiServices = GetPeiServicesFromIdt();
  if (PeiServices == NULL || *PeiServices == NULL) return NULL;
  VOID *Hob = NULL;
  EFI_STATUS Status =
      (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, &Hob);
  if (EFI_ERROR(Status)) return NULL;
  return Hob;
}

VOID *BuildGpioUnlockHob(UINT32 DataLength) {
  UINT8 *Hob = static_cast<UINT8 *>(CreateGuidExtensionHob(DataLength + GUID_HOB_DATA_OFFSET));
  if (Hob == NULL) return NULL;
  UINT32 *Name = reinterpret_cast<UINT32 *>(&reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name);
  const UINT32 *Guid = GuidWords(&gGpioUnlockHobGuid);
  Name[0] = Guid[0];
  Name[1] = Guid[1];
  Name[2] = Guid[2];
  Name[3] = Guid[3];
  return Hob + GUID_HOB_DATA_OFFSET;
}
