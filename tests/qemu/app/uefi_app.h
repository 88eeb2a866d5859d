// UEFI interfaces that only the test application needs: the loaded-image and
// file-system protocols that bring the driver images in from the boot volume,
// and the typed forms of the boot services the drivers never call.
#pragma once
#include "uefi/dxe.h"

// Numbered as in the UEFI memory type enumeration; passed to AllocatePool for the record copies.
constexpr UINT32 EfiBootServicesData = 4;
constexpr UINT32 EfiResetShutdown = 2;

// The firmware fills this structure, so field order and widths are fixed. Unused fields stay,
// because they position the later ones.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  VOID *Unload;
};
// Revision takes 4 bytes plus 4 of padding, then two pointers: 8 + 16 = 24. The padding after
// LoadOptionsSize likewise puts ImageBase at 64.
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);

inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                           const CHAR16 *FileName, UINT64 OpenMode,
                                           UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// BufferSize goes in as the buffer's capacity and comes back as the bytes read; zero means end of
// file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);

// Use it only through pointers the firmware returns: the declaration ends early, so a copy would
// lose the remaining members. Delete holds the place before Read.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_UNUSED_SERVICE Delete;
  EFI_FILE_READ Read;
  // Write, GetPosition, SetPosition, GetInfo, SetInfo and Flush follow.
};

constexpr UINT64 EFI_FILE_MODE_READ = 1;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT32 ByProtocol = 2;
// BufferSize counts bytes, not handles, and returns the size needed when the buffer is too small.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(UINT32 SearchType, EFI_GUID *Protocol,
                                               VOID *SearchKey, UINTN *BufferSize,
                                               EFI_HANDLE *Buffer);
// OldInterface must be the one now installed on Handle; the handle itself stays the same.
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                              EFI_GUID *Protocol,
                                                              VOID *OldInterface,
                                                              VOID *NewInterface);
