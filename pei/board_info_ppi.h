// BOARD_INFO_PPI: the board value and the PEI strap level for other PEI modules.
#pragma once
#include "board/guids.h"
#include "uefi/pei.h"

constexpr UINT32 BOARD_INFO_VALUE = 0x01011C3E;

typedef EFI_STATUS(EFIAPI *BOARD_INFO_GET_BOARD_VALUE)(UINT32 Arg1, UINT32 Arg2, UINT32 *Value,
                                                        UINT8 *Flag);
// Callers may pass arguments; none of them is read.
typedef UINT8(EFIAPI *BOARD_INFO_GET_VARIANT_STRAP)();

struct BOARD_INFO_PPI {
  UINTN Reserved0;
  UINTN Reserved1;
  BOARD_INFO_GET_BOARD_VALUE GetBoardValue;
  BOARD_INFO_GET_VARIANT_STRAP GetVariantStrap;
};

EFI_STATUS EFIAPI GetBoardValue(UINT32 Arg1, UINT32 Arg2, UINT32 *Value, UINT8 *Flag);
UINT8 EFIAPI GetVariantStrap();

// The installed record, followed in the image by six zero words for consumers
// that read past the fourth field.
struct BOARD_INFO_PPI_IMAGE {
  BOARD_INFO_PPI Ppi;
  UINTN Tail[6];
};
extern const BOARD_INFO_PPI_IMAGE gBoardInfoPpi;

constexpr UINTN BOARD_INFO_PPI_FLAGS =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

extern "C" EFI_STATUS EFIAPI BoardInitPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices);

#if defined(__i386__)
static_assert(sizeof(BOARD_INFO_PPI) == 16);
static_assert(__builtin_offsetof(BOARD_INFO_PPI, GetBoardValue) == 8);
static_assert(__builtin_offsetof(BOARD_INFO_PPI, GetVariantStrap) == 12);
static_assert(sizeof(BOARD_INFO_PPI_IMAGE) == 40);
static_assert(BOARD_INFO_PPI_FLAGS == 0x80000010);
#endif
