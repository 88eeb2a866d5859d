// Group register access with the lock handling: enable registers and pad
// configuration words of a locked pad are changed by unlocking, writing and
// locking again, so that a locked pad ends locked as it was.
#include "gpio/gpio_reg.h"

#include "gpio/gpio_instance.h"
#include "gpio/sideband.h"
#include "hal/hal.h"

namespace {

constexpr UINT16 GpioGroupInfo::*kKindColumn[] = {
    &GpioGroupInfo::HostModeReg,  &GpioGroupInfo::GpeEnableReg,  &GpioGroupInfo::GpeStatusReg,
    &GpioGroupInfo::SmiEnableReg, &GpioGroupInfo::SmiStatusReg,  &GpioGroupInfo::NmiEnableReg,
    &GpioGroupInfo::CfgLockReg,   &GpioGroupInfo::OutputLockReg,
};
constexpr UINT32 GPIO_REG_KIND_COUNT = sizeof(kKindColumn) / sizeof(kKindColumn[0]);
static_assert(GPIO_REG_KIND_COUNT == GpioRegOutputLock + 1);

BOOLEAN IsLockKind(GpioRegKind Kind) {
  return (Kind == GpioRegCfgLock || Kind == GpioRegOutputLock) ? TRUE : FALSE;
}

// The configuration lock of a pad also freezes its interrupt-enable bits.
BOOLEAN IsGuardedByCfgLock(GpioRegKind Kind) {
  return (Kind == GpioRegGpeEnable || Kind == GpioRegSmiEnable || Kind == GpioRegNmiEnable) ? TRUE
                                                                                            : FALSE;
}

// The row of Group when the table has it and RegIndex lies within its pads;
// an address is never formed from anything else.
const GpioGroupInfo *GroupRowFor(UINT32 Group, UINT32 RegIndex) {
  UINT32 RowCount;
  const GpioGroupInfo *Table = GetGpioGroupTable(&RowCount);
  UINT32 Row = Group & GPIO_GROUP_ROW_MASK;
  if (Row >= RowCount) return NULL;
  const GpioGroupInfo *Info = &Table[Row];
  if (Info->PadCount == 0) return NULL;
  if (RegIndex > ((UINT32)Info->PadCount - 1) >> GPIO_REG_INDEX_SHIFT) return NULL;
  return Info;
}

UINTN GroupRegAddress(const GpioGroupInfo *Info, GpioRegKind Kind, UINT32 RegIndex) {
  UINT32 Stride = IsLockKind(Kind) ? GPIO_LOCK_REG_STRIDE : GPIO_REG_STRIDE;
  return PrivateCfgAddress((UINT8)(Info->PortId & GPIO_PORT_ID_MASK),
                           Info->*kKindColumn[Kind] + Stride * RegIndex);
}

EFI_STATUS LockOperation(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 AndMask,
                         UINT32 OrValue) {
  if (!GpioIsValidGroupReg(Group, RegIndex)) return EFI_INVALID_PARAMETER;
  return GpioWriteLockReg(Kind, Group, RegIndex, AndMask, OrValue);
}

}  // namespace

BOOLEAN GpioIsValidGroupReg(UINT32 Group, UINT32 RegIndex) {
  // The whole number is compared, so the other series' prefix is out of range.
  if (Group < GetGpioGroupNumber(0) || Group > GetLastGpioGroupNumber()) return FALSE;
  return GroupRowFor(Group, RegIndex) != NULL ? TRUE : FALSE;
}

EFI_STATUS GpioReadGroupReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 *Value) {
  if (Kind >= GPIO_REG_KIND_COUNT) return EFI_UNSUPPORTED;
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  const GpioGroupInfo *Info = GroupRowFor(Group, RegIndex);
  if (Info == NULL) return EFI_INVALID_PARAMETER;
  if (Info->*kKindColumn[Kind] == REG_ABSENT) return EFI_UNSUPPORTED;
  *Value = MmioRead32(GroupRegAddress(Info, Kind, RegIndex));
  return EFI_SUCCESS;
}

EFI_STATUS GpioUpdateGroupReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 AndMask,
                              UINT32 OrValue) {
  // The lock registers take writes only as a sideband message (GpioWriteLockReg).
  if (Kind >= GPIO_REG_KIND_COUNT || IsLockKind(Kind)) return EFI_UNSUPPORTED;
  const GpioGroupInfo *Info = GroupRowFor(Group, RegIndex);
  if (Info == NULL) return EFI_INVALID_PARAMETER;
  if (Info->*kKindColumn[Kind] == REG_ABSENT) return EFI_UNSUPPORTED;

  // Every locked pad of the block is unlocked, not only the changed ones, and
  // that whole set is locked again afterwards.
  UINT32 Relock = 0;
  if (IsGuardedByCfgLock(Kind)) {
    UINT32 Lock = 0;
    GpioReadCfgLock(Group, RegIndex, &Lock);
    UINT32 Changed = ~AndMask | OrValue;
    if ((Lock & Changed) != 0) {
      GpioUnlockCfg(Group, RegIndex, Lock);
      Relock = Lock;
    }
  }

  MmioAndThenOr32(GroupRegAddress(Info, Kind, RegIndex), AndMask, OrValue);

  if (Relock != 0) GpioLockCfg(Group, RegIndex, Relock);
  return EFI_SUCCESS;
}

EFI_STATUS GpioWriteLockReg(GpioRegKind Kind, UINT32 Group, UINT32 RegIndex, UINT32 AndMask,
                            UINT32 OrValue) {
  UINT32 Current = 0;
  EFI_STATUS Status;
  if (Kind == GpioRegCfgLock) {
    Status = GpioReadCfgLock(Group, RegIndex, &Current);
  } else if (Kind == GpioRegOutputLock) {
    Status = GpioReadOutputLock(Group, RegIndex, &Current);
  } else {
    return EFI_UNSUPPORTED;
  }
  // Without the current value the message would rewrite the other pads' locks.
  if (EFI_ERROR(Status)) return Status;

  const GpioGroupInfo *Info = GroupRowFor(Group, RegIndex);
  if (Info == NULL) return EFI_INVALID_PARAMETER;
  UINT16 Column = Info->*kKindColumn[Kind];
  if (Column == REG_ABSENT) return EFI_UNSUPPORTED;

  UINT32 Data = (Current & AndMask) | OrValue;
  UINT8 Response;
  return SendSidebandMessage((UINT8)(Info->PortId & GPIO_PORT_ID_MASK),
                             Column + GPIO_LOCK_REG_STRIDE * RegIndex, SB_OPCODE_LOCK_WRITE, &Data,
                             &Response);
}

EFI_STATUS GpioReadCfgLock(UINT32 Group, UINT32 RegIndex, UINT32 *Value) {
  if (!GpioIsValidGroupReg(Group, RegIndex)) return EFI_INVALID_PARAMETER;
  return GpioReadGroupReg(GpioRegCfgLock, Group, RegIndex, Value);
}

EFI_STATUS GpioReadOutputLock(UINT32 Group, UINT32 RegIndex, UINT32 *Value) {
  if (!GpioIsValidGroupReg(Group, RegIndex)) return EFI_INVALID_PARAMETER;
  return GpioReadGroupReg(GpioRegOutputLock, Group, RegIndex, Value);
}

EFI_STATUS GpioUnlockCfg(UINT32 Group, UINT32 RegIndex, UINT32 PadBits) {
  return LockOperation(GpioRegCfgLock, Group, RegIndex, ~PadBits, 0);
}

EFI_STATUS GpioLockCfg(UINT32 Group, UINT32 RegIndex, UINT32 PadBits) {
  return LockOperation(GpioRegCfgLock, Group, RegIndex, 0xFFFFFFFF, PadBits);
}

EFI_STATUS GpioUnlockOutput(UINT32 Group, UINT32 RegIndex, UINT32 PadBits) {
  return LockOperation(GpioRegOutputLock, Group, RegIndex, ~PadBits, 0);
}

EFI_STATUS GpioLockOutput(UINT32 Group, UINT32 RegIndex, UINT32 PadBits) {
  return LockOperation(GpioRegOutputLock, Group, RegIndex, 0xFFFFFFFF, PadBits);
}

BOOLEAN IsStrapPadHostOwned() {
  UINT32 Owner;
  if (GpioReadPadOwner(&Owner) != EFI_SUCCESS) return FALSE;
  return Owner == GPIO_OWNER_HOST ? TRUE : FALSE;
}

void GpioWritePadCfgWord(UINT8 WordIndex, UINT32 AndMask, UINT32 OrValue) {
  if (WordIndex >= GPIO_PAD_CFG_WORDS) return;
  UINT32 Changed = ~AndMask | OrValue;

  // The configuration lock guards every bit but the output state, which has
  // a lock of its own; the rule is the same for each of the three words.
  BOOLEAN RelockCfg = FALSE;
  if ((Changed & ~PAD_DW0_TX_STATE) != 0 && IsStrapPadValid()) {
    UINT32 Lock = 0;
    GpioReadGroupReg(GpioRegCfgLock, VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, &Lock);
    if ((Lock & GPIO_STRAP_PAD_BIT) != 0) {
      GpioUnlockCfg(VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, GPIO_STRAP_PAD_BIT);
      RelockCfg = TRUE;
    }
  }
  BOOLEAN RelockOutput = FALSE;
  if ((Changed & PAD_DW0_TX_STATE) != 0 && IsStrapPadValid()) {
    UINT32 Lock = 0;
    GpioReadGroupReg(GpioRegOutputLock, VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, &Lock);
    if ((Lock & GPIO_STRAP_PAD_BIT) != 0) {
      GpioUnlockOutput(VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, GPIO_STRAP_PAD_BIT);
      RelockOutput = TRUE;
    }
  }

  MmioAndThenOr32(GpioStrapPadCfgAddress(WordIndex), AndMask, OrValue);

  if (RelockCfg) GpioLockCfg(VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, GPIO_STRAP_PAD_BIT);
  if (RelockOutput) GpioLockOutput(VARIANT_STRAP_GROUP, GPIO_STRAP_REG_INDEX, GPIO_STRAP_PAD_BIT);
}
