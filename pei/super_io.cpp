#include "pei/super_io.h"

#include "board/setup_config.h"
#include "hal/hal.h"

namespace {

// Select, read, select again, write: the controller's data port always acts on
// the register last written to the index port.
void SioAndThenOr(UINT8 Reg, UINT8 AndMask, UINT8 OrValue) {
  IoWrite8(SIO_INDEX_PORT, Reg);
  UINT8 Value = IoRead8(SIO_DATA_PORT);
  IoWrite8(SIO_INDEX_PORT, Reg);
  IoWrite8(SIO_DATA_PORT, (UINT8)((Value & AndMask) | OrValue));
}

}  // namespace

EFI_STATUS ConfigureSuperIoFromSetup(const EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi = NULL;
  (*PeiServices)
      ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&VariablePpi);
  if (VariablePpi == NULL) return EFI_UNSUPPORTED;

  bool SetBit3 = false;
  UINT8 Setup[SETUP_CONFIG_SIZE];
  UINTN DataSize = sizeof(Setup);
  // A warning may come back without the buffer filled; the option byte then
  // reads as 0 instead of whatever the stack held.
  Setup[SETUP_SUPER_IO_OPTION] = 0;
  EFI_STATUS Status = VariablePpi->GetVariable(VariablePpi, kSetupVariableName,
                                               &gSetupVariableGuid, NULL, &DataSize, Setup);
  // A stored variable too short to hold the option counts as option 0.
  if (!EFI_ERROR(Status) && DataSize > SETUP_SUPER_IO_OPTION && DataSize <= sizeof(Setup))
    SetBit3 = Setup[SETUP_SUPER_IO_OPTION] != 0;

  IoWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  IoWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  IoWrite8(SIO_INDEX_PORT, SIO_LDN_SELECT_REG);
  IoWrite8(SIO_DATA_PORT, SIO_LDN);
  SioAndThenOr(SIO_REG_30, 0xFF, SIO_REG_30_BIT7);
  SioAndThenOr(SIO_REG_F0, (UINT8)~SIO_REG_BIT3, 0);
  SioAndThenOr(SIO_REG_F1, (UINT8)~SIO_REG_BIT3, SetBit3 ? SIO_REG_BIT3 : 0);
  SioAndThenOr(SIO_REG_F4, (UINT8)~SIO_REG_BIT3, 0);
  IoWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY);
  return Status;
}
