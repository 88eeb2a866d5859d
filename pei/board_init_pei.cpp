// PEI entry of the board module: publish BOARD_INFO_PPI, then set up the Super I/O.
#include "pei/board_info_ppi.h"
#include "pei/super_io.h"

const BOARD_INFO_PPI_IMAGE gBoardInfoPpi = {{0, 0, &GetBoardValue, &GetVariantStrap}, {}};

EFI_STATUS EFIAPI GetBoardValue(UINT32, UINT32, UINT32 *Value, UINT8 *Flag) {
  *Value = BOARD_INFO_VALUE;
  *Flag = 1;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BoardInitPeiEntry(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  EFI_STATUS Status =
      (*PeiServices)->AllocatePool(PeiServices, sizeof(*Descriptor), (VOID **)&Descriptor);
  // Without the descriptor nothing can be published, and the Super I/O set-up
  // only ever follows a published PPI.
  if (EFI_ERROR(Status)) return Status;
  if (Descriptor == NULL) return EFI_OUT_OF_RESOURCES;

  Descriptor->Flags = BOARD_INFO_PPI_FLAGS;
  Descriptor->Guid = const_cast<EFI_GUID *>(&gBoardInfoPpiGuid);
  Descriptor->Ppi = const_cast<BOARD_INFO_PPI *>(&gBoardInfoPpi.Ppi);

  Status = (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  if (EFI_ERROR(Status)) return Status;

  ConfigureSuperIoFromSetup(PeiServices);
  return EFI_SUCCESS;
}
