// One sideband message: place port, offset, opcode and data in the bridge,
// start it, wait for it and read the completion status.
#include "gpio/sideband.h"

#include "pei/pci_cfg.h"

namespace {

struct SbOpcodeInfo {
  INT32 Opcode;
  BOOLEAN ReturnsData;
};

// Every opcode the bridge accepts; each either returns data or sends it.
constexpr SbOpcodeInfo kSbOpcodes[] = {
    {0x00, TRUE},
    {0x01, FALSE},
    {0x04, TRUE},
    {0x05, FALSE},
    {0x06, TRUE},
    {0x07, FALSE},
    {SB_OPCODE_LOCK_WRITE, FALSE},
};

const SbOpcodeInfo *FindOpcode(INT32 Opcode) {
  for (const SbOpcodeInfo &Info : kSbOpcodes)
    if (Info.Opcode == Opcode) return &Info;
  return NULL;
}

// Reads SB_STATUS_REG until the busy bit clears, at most SB_POLL_LIMIT times.
BOOLEAN SbWaitIdle(UINT16 *Status) {
  for (UINT32 Reads = 0; Reads < SB_POLL_LIMIT; Reads++) {
    *Status = PciCfgRead16(SB_STATUS_REG);
    if ((*Status & SB_STATUS_BUSY) == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS SendSidebandMessage(UINT8 PortId, UINT64 Offset, INT32 Opcode, UINT32 *Data,
                               UINT8 *Response) {
  const SbOpcodeInfo *Info = FindOpcode(Opcode);
  if (Info == NULL || Data == NULL || Response == NULL) return EFI_INVALID_PARAMETER;

  if (PciCfgRead16(SB_VENDOR_ID_REG) == SB_VENDOR_ID_ABSENT) return EFI_DEVICE_ERROR;

  UINT16 Status;
  if (!SbWaitIdle(&Status)) return EFI_TIMEOUT;
  *Response = SB_RESPONSE_NONE;

  PciCfgWrite32(SB_ADDRESS_REG, ((UINT32)PortId << SB_ADDRESS_PORT_SHIFT) |
                                    (UINT32)(Offset & SB_ADDRESS_OFFSET_LOW_MASK));
  PciCfgWrite32(SB_ADDRESS_HIGH_REG, (UINT32)(Offset >> SB_ADDRESS_HIGH_SHIFT));
  PciCfgAndThenOr16(SB_STATUS_REG, SB_STATUS_KEEP_MASK,
                    (UINT16)((UINT32)Opcode << SB_STATUS_OPCODE_SHIFT));
  PciCfgWrite16(SB_ROUTING_REG, SB_ROUTING_ALL_BYTES);
  PciCfgWrite32(SB_DATA_REG, Info->ReturnsData ? 0 : *Data);
  PciCfgOr16(SB_STATUS_REG, SB_STATUS_START);

  // A message that never completes leaves the bridge busy; the next one waits for it.
  if (!SbWaitIdle(&Status)) return EFI_TIMEOUT;

  UINT8 Completion = (UINT8)((Status >> SB_STATUS_COMPLETION_SHIFT) & SB_STATUS_COMPLETION_MASK);
  *Response = Completion;
  if (Completion == SB_COMPLETION_SUCCESS) {
    if (Info->ReturnsData) *Data = PciCfgRead32(SB_DATA_REG);
    return EFI_SUCCESS;
  }
  return Completion == SB_COMPLETION_NO_RESPONSE ? EFI_NO_RESPONSE : EFI_DEVICE_ERROR;
}
