/*
 * Implements the platform protocols the drivers call, backed by static interfaces and logs that
 * the test reads afterwards. StandInsInit has to run first, because the installers and the edit
 * functions work through the two pointers it stores. Most installers publish an interface on a new
 * handle; the PCD one replaces the interface on the existing handle and forwards what it does not
 * answer itself. Call counts go on rising after the fixed log arrays are full, so a reader must
 * limit its index to the array size.
 */
#include "stand_ins.h"

#include "board/guids.h"
#include "platform.h"
#include "uefi_app.h"

namespace {

EFI_BOOT_SERVICES *gBs;
EFI_SMBIOS_PROTOCOL *gSmbios;

// ---- setup-item protocol

struct SETUP_ITEM_STAND_IN {
  EFI_STATUS(EFIAPI *ProcessItem)(CHAR8 *VariableName, UINTN ItemNumber);
};

SetupItemLog gSetupItemLog;
SETUP_ITEM_STAND_IN gSetupItemInterfaces[4];
UINTN gSetupItemInstalled;

EFI_STATUS EFIAPI StandInProcessItem(CHAR8 *VariableName, UINTN ItemNumber) {
  // N numbers the calls from 0: calls 1, 4, 7 and so on return an error. Only the first 32 are
  // stored.
  UINTN N = gSetupItemLog.Count++;
  if (N < 32) {
    SetupItemCall &Call = gSetupItemLog.Calls[N];
    Call.Name = VariableName;
    // At most 7 characters are copied. The log is static and each slot is written once, so the
    // zero after them is already there.
    for (UINTN I = 0; I < sizeof(Call.NameText) - 1 && VariableName && VariableName[I]; I++)
      Call.NameText[I] = VariableName[I];
    Call.Item = ItemNumber;
  }
  // Some items fail: the driver must go on with the rest.
  return N % 3 == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// ---- SMBIOS edit protocol

constexpr UINTN EDIT_MEMBERS = 12;
// Positions in the function table, counted from 0; they must match the slots the drivers call.
constexpr UINTN EDIT_DELETE_RECORD = 6;
constexpr UINTN EDIT_GET_RECORD_COPY = 8;

EditLog gEditLog;
VOID *gEditCopies[8];
VOID *gEditTables[2][EDIT_MEMBERS];
UINTN gEditInstalled;
EFI_FREE_POOL gOriginalFreePool;

void EditRecord(char Kind, UINT32 A, UINT32 B, UINT64 Result) {
  if (gEditLog.Count < 32) gEditLog.Calls[gEditLog.Count] = {Kind, A, B, Result};
  gEditLog.Count++;
}

// Each slot gets its own instantiation, so field A of the log entry tells which member was called.
template <UINTN Member>
EFI_STATUS EFIAPI EditUnexpected() {
  EditRecord('x', Member, 0, 0);
  return EFI_UNSUPPORTED;
}

UINTN SmbiosRecordSize(const UINT8 *Record) {
  // Byte 1 is the length of the formatted part; the strings after it end with two zero bytes. With
  // length 4 and the string "AB", the scan stops at 6 and the size is 8.
  UINTN Size = Record[1];
  while (Record[Size] || Record[Size + 1]) Size++;
  return Size + 2;
}

EFI_STATUS EFIAPI EditDeleteRecord(UINT16 Handle) {
  EFI_STATUS Status = gSmbios->Remove(gSmbios, Handle);
  EditRecord('d', Handle, 0, Status);
  return Status;
}

EFI_STATUS EFIAPI EditGetRecordCopy(UINT8 Type, UINT8 Instance, VOID **Record, UINT64 *Extra) {
  // This value makes GetNext start at the first record. GetNext then updates Handle, so each pass
  // continues after the previous match.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE Wanted = Type;
  EFI_SMBIOS_TABLE_HEADER *Found = NULL;
  // Instance 2 needs two matches before Found is set. Instance 0 never enters the loop and ends as
  // not found.
  for (UINTN N = 0; N < Instance;) {
    EFI_SMBIOS_TABLE_HEADER *Next = NULL;
    if (EFI_ERROR(gSmbios->GetNext(gSmbios, &Handle, &Wanted, &Next, NULL))) break;
    if (++N == Instance) Found = Next;
  }
  if (!Found) {
    EditRecord('g', Type, Instance, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  UINTN Size = SmbiosRecordSize((const UINT8 *)Found);
  VOID *Copy = NULL;
  // The caller owns the copy and returns it through FreePool, where WatchingFreePool can count it.
  EFI_STATUS Status = gBs->AllocatePool(EfiBootServicesData, Size, &Copy);
  if (EFI_ERROR(Status)) {
    EditRecord('g', Type, Instance, Status);
    return Status;
  }
  for (UINTN I = 0; I < Size; I++) ((UINT8 *)Copy)[I] = ((const UINT8 *)Found)[I];
  // Only the first 8 copies are tracked for freeing, though Copies counts them all.
  if (gEditLog.Copies < 8) gEditCopies[gEditLog.Copies] = Copy;
  gEditLog.Copies++;
  *Record = Copy;
  // Whatever the producer puts here; the driver only has to supply 8 bytes.
  *Extra = 0xA5A5A5A5A5A5A5A5ull;
  // On success the log holds the record's handle in place of a status.
  EditRecord('g', Type, Instance, Found->Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WatchingFreePool(VOID *Buffer) {
  for (UINTN I = 0; I < gEditLog.Copies && I < 8; I++)
    if (gEditCopies[I] == Buffer) {
      // Clearing the slot keeps a later buffer at the same address from being counted again.
      gEditCopies[I] = NULL;
      gEditLog.CopiesFreed++;
    }
  return gOriginalFreePool(Buffer);
}

template <class T, T... Values>
struct IndexList {};

template <UINTN... Members>
void FillEditTable(VOID **Table, IndexList<UINTN, Members...>) {
  ((Table[Members] = (VOID *)&EditUnexpected<Members>), ...);
  // These two must follow the fill above, which writes every slot.
  Table[EDIT_DELETE_RECORD] = (VOID *)&EditDeleteRecord;
  Table[EDIT_GET_RECORD_COPY] = (VOID *)&EditGetRecordCopy;
}

// ---- platform flags protocol

UINT8 gFlagsRecord[FLAGS_RECORD_SIZE];
struct PLATFORM_FLAGS_STAND_IN {
  UINT8 *Record;
} gFlagsInterface;

// ---- PCD protocol

PCD_PROTOCOL *gOvmfPcd;
EFI_HANDLE gPcdHandle;
PCD_PROTOCOL gPcdStandIn;
UINT32 gPcdToken484, gPcdToken485;
UINTN gPcdLanReads;

constexpr UINTN PCD_TOKEN_LAN1 = 484;
constexpr UINTN PCD_TOKEN_LAN2_BRIDGE = 485;

// PCD functions receive no This pointer, so the forwarders find the real protocol through
// gOvmfPcd.
VOID EFIAPI PcdSetSku(UINTN Sku) { gOvmfPcd->SetSku(Sku); }
UINT8 EFIAPI PcdGet8(UINTN Token) { return gOvmfPcd->Get8(Token); }
UINT16 EFIAPI PcdGet16(UINTN Token) { return gOvmfPcd->Get16(Token); }
UINT32 EFIAPI PcdGet32(UINTN Token) {
  if (Token == PCD_TOKEN_LAN1 || Token == PCD_TOKEN_LAN2_BRIDGE) {
    gPcdLanReads++;
    return Token == PCD_TOKEN_LAN1 ? gPcdToken484 : gPcdToken485;
  }
  return gOvmfPcd->Get32(Token);
}
UINT64 EFIAPI PcdGet64(UINTN Token) { return gOvmfPcd->Get64(Token); }
VOID *EFIAPI PcdGetPtr(UINTN Token) { return gOvmfPcd->GetPtr(Token); }
BOOLEAN EFIAPI PcdGetBool(UINTN Token) { return gOvmfPcd->GetBool(Token); }
UINTN EFIAPI PcdGetSize(UINTN Token) { return gOvmfPcd->GetSize(Token); }

EFI_STATUS InstallOnNewHandle(const EFI_GUID &Guid, VOID *Interface) {
  // A null handle asks for a new one, which lets several interfaces with the same GUID exist side
  // by side.
  EFI_HANDLE Handle = NULL;
  EFI_GUID G = Guid;
  return gBs->InstallProtocolInterface(&Handle, &G, EFI_NATIVE_INTERFACE, Interface);
}

}  // namespace

void StandInsInit(EFI_BOOT_SERVICES *BootServices, EFI_SMBIOS_PROTOCOL *Smbios) {
  gBs = BootServices;
  gSmbios = Smbios;
}

const SetupItemLog &SetupItemCalls() { return gSetupItemLog; }

EFI_STATUS InstallSetupItemStandIn() {
  // Published interfaces must stay in place, so each install takes its own static slot; the fifth
  // is refused.
  if (gSetupItemInstalled == 4) return EFI_OUT_OF_RESOURCES;
  SETUP_ITEM_STAND_IN *Interface = &gSetupItemInterfaces[gSetupItemInstalled++];
  Interface->ProcessItem = StandInProcessItem;
  return InstallOnNewHandle(gSetupItemProtocolGuid, Interface);
}

const EditLog &SmbiosEditCalls() { return gEditLog; }

EFI_STATUS InstallSmbiosEditStandIn() {
  if (gEditInstalled == 2) return EFI_OUT_OF_RESOURCES;
  VOID **Table = gEditTables[gEditInstalled++];
  FillEditTable(Table, __make_integer_seq<IndexList, UINTN, EDIT_MEMBERS>{});
  return InstallOnNewHandle(gSmbiosEditProtocolGuid, Table);
}

void WatchFreePool(bool On) {
  if (On) {
    // On and off must alternate: a second On would save WatchingFreePool as the original, and it
    // would then call itself.
    gOriginalFreePool = gBs->FreePool;
    gBs->FreePool = WatchingFreePool;
  } else if (gOriginalFreePool) {
    gBs->FreePool = gOriginalFreePool;
  }
}

UINT8 *FlagsRecord() { return gFlagsRecord; }

EFI_STATUS InstallFlagsStandIn() {
  gFlagsInterface.Record = gFlagsRecord;
  return InstallOnNewHandle(gPlatformFlagsProtocolGuid, &gFlagsInterface);
}

EFI_STATUS InstallPcdStandIn(UINT32 Token484, UINT32 Token485) {
  EFI_GUID Guid = gPcdProtocolGuid;
  EFI_STATUS Status = gBs->LocateProtocol(&Guid, NULL, (VOID **)&gOvmfPcd);
  if (EFI_ERROR(Status)) return Status;
  // There is room for exactly one handle; if more carried the protocol, the call would fail and
  // nothing would be swapped.
  UINTN Size = sizeof(gPcdHandle);
  auto LocateHandle = reinterpret_cast<EFI_LOCATE_HANDLE>(gBs->LocateHandle);
  Status = LocateHandle(ByProtocol, &Guid, NULL, &Size, &gPcdHandle);
  if (EFI_ERROR(Status)) return Status;
  // Values and table are complete before the swap, since reinstalling can notify waiting code that
  // uses the protocol at once.
  gPcdToken484 = Token484;
  gPcdToken485 = Token485;
  gPcdStandIn = {PcdSetSku, PcdGet8,   PcdGet16,   PcdGet32,
                 PcdGet64,  PcdGetPtr, PcdGetBool, PcdGetSize};
  auto Reinstall =
      reinterpret_cast<EFI_REINSTALL_PROTOCOL_INTERFACE>(gBs->ReinstallProtocolInterface);
  return Reinstall(gPcdHandle, &Guid, gOvmfPcd, &gPcdStandIn);
}

void RemovePcdStandIn() {
  // The handle doubles as the installed mark, so a repeated call does nothing.
  if (!gPcdHandle) return;
  EFI_GUID Guid = gPcdProtocolGuid;
  auto Reinstall =
      reinterpret_cast<EFI_REINSTALL_PROTOCOL_INTERFACE>(gBs->ReinstallProtocolInterface);
  Reinstall(gPcdHandle, &Guid, &gPcdStandIn, gOvmfPcd);
  gPcdHandle = NULL;
}

UINTN PcdLanTokenReads() { return gPcdLanReads; }
