// SMBIOS_EDIT_PROTOCOL: the platform's SMBIOS record editor. A table of
// function pointers; this board calls only DeleteRecord and GetRecordCopy,
// and neither takes the protocol itself.
#pragma once
#include "board/guids.h"
#include "uefi/dxe.h"
#include "uefi/smbios.h"

typedef EFI_STATUS(EFIAPI *SMBIOS_EDIT_DELETE_RECORD)(UINT16 Handle);
// On success *Record is a copy of the Instance-th record (from 1) of Type, in
// pool memory the caller frees.
typedef EFI_STATUS(EFIAPI *SMBIOS_EDIT_GET_RECORD_COPY)(UINT8 Type, UINT8 Instance,
                                                        EFI_SMBIOS_TABLE_HEADER **Record,
                                                        UINT64 *Extra);

struct SMBIOS_EDIT_PROTOCOL {
  EFI_UNUSED_SERVICE Unused0[6];
  SMBIOS_EDIT_DELETE_RECORD DeleteRecord;
  EFI_UNUSED_SERVICE Unused7;
  SMBIOS_EDIT_GET_RECORD_COPY GetRecordCopy;
};

#if defined(__x86_64__)
static_assert(__builtin_offsetof(SMBIOS_EDIT_PROTOCOL, DeleteRecord) == 6 * 8);
static_assert(__builtin_offsetof(SMBIOS_EDIT_PROTOCOL, GetRecordCopy) == 8 * 8);
#endif
