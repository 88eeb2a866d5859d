#include "drivers.h"

#include "board.h"
#include "platform.h"
#include "uefi_app.h"

namespace {

constexpr UINTN MAX_IMAGE_SIZE = 1024 * 1024;

EFI_HANDLE gAppImage;
EFI_SYSTEM_TABLE *gSt;
EFI_BOOT_SERVICES *gBs;

EFI_STATUS ReadBootFile(const CHAR16 *FileName, VOID **Buffer, UINTN *Size) {
  EFI_GUID LoadedImageGuid = gEfiLoadedImageProtocolGuid;
  EFI_GUID FileSystemGuid = gEfiSimpleFileSystemProtocolGuid;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBs->HandleProtocol(gAppImage, &LoadedImageGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = NULL;
  Status = gBs->HandleProtocol(Loaded->DeviceHandle, &FileSystemGuid, (VOID **)&Volume);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = NULL;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = NULL;
  Status = Root->Open(Root, &File, FileName, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    Status = gBs->AllocatePool(EfiBootServicesData, MAX_IMAGE_SIZE, Buffer);
    if (!EFI_ERROR(Status)) {
      *Size = MAX_IMAGE_SIZE;
      Status = File->Read(File, Size, *Buffer);
      if (EFI_ERROR(Status)) gBs->FreePool(*Buffer);
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Status;
}

void ReportStatus(const char *Prefix, const char *Name, UINT64 Value, bool Hex = true) {
  TextBuffer Key;
  Key.Add(Prefix).Add(".").Add(Name);
  if (Hex)
    ReportHex(Key.Get(), Value);
  else
    ReportDec(Key.Get(), Value);
}

}  // namespace

void DriversInit(EFI_HANDLE AppImage, EFI_SYSTEM_TABLE *SystemTable) {
  gAppImage = AppImage;
  gSt = SystemTable;
  gBs = SystemTable->BootServices;
}

DriverStart StartDriver(const CHAR16 *FileName, StartupWait Wait, const char *Prefix) {
  DriverStart Result = {};
  VOID *Buffer = NULL;
  UINTN Size = 0;
  Result.LoadStatus = ReadBootFile(FileName, &Buffer, &Size);
  if (!EFI_ERROR(Result.LoadStatus)) {
    Result.LoadStatus = gBs->LoadImage(FALSE, gAppImage, NULL, Buffer, Size, &Result.Image);
    gBs->FreePool(Buffer);
  }
  ReportStatus(Prefix, "load", Result.LoadStatus);
  if (EFI_ERROR(Result.LoadStatus)) return Result;

  bool Skip = Wait == StartupWait::SkipHob && BoardSkipHobInstall(gBs, gSt);
  if (Wait == StartupWait::SkipHob) ReportStatus(Prefix, "skip_hob", Skip);
  UINT32 PmStart = 0;
  if (Wait == StartupWait::Timer) {
    BoardPmTimerOpen();
    PmStart = BoardPmTimerRead();
  }
  UINT64 TscStart = ReadTsc();
  Result.StartStatus = gBs->StartImage(Result.Image, NULL, NULL);
  Result.TscTicks = ReadTsc() - TscStart;
  if (Wait == StartupWait::Timer) {
    Result.PmTicks = (BoardPmTimerRead() - PmStart) & 0xFFFFFF;
    BoardPmTimerClose();
    ReportStatus(Prefix, "pm_ticks", Result.PmTicks, false);
  }
  if (Skip) BoardSkipHobRemove(gBs);
  ReportStatus(Prefix, "start", Result.StartStatus);
  ReportStatus(Prefix, "tsc", Result.TscTicks, false);
  return Result;
}
