// Translation of a GpioPadConfig record into AND masks and OR values for the
// pad's configuration words, the write of the strap pad, and the unlock HOB.
#include "gpio/pad_config.h"

#include "gpio/gpio_instance.h"
#include "gpio/gpio_reg.h"
#include "pei/pei_services.h"

namespace {

constexpr UINT32 PAD_DW0 = 0;
constexpr UINT32 PAD_DW1 = 1;

// A record field: when any of its change bits is set, the pad word bits in
// PadMask take the field's value bits, moved by Shift.
struct PadCfgField {
  UINT32 RecordWord;
  UINT32 ChangeMask;
  UINT32 ValueMask;
  INT32 Shift;
  UINT32 PadWord;
  UINT32 PadMask;
};

constexpr PadCfgField kPadCfgFields[] = {
    {0, PAD_CFG_EVENT_CHANGE_MASK, PAD_CFG_EVENT_VALUE_MASK, 4, PAD_DW0, PAD_DW0_EVENT_MASK},
    {0, PAD_CFG_ROUTE_CHANGE_MASK, PAD_CFG_ROUTE_VALUE_MASK, 1, PAD_DW0, PAD_DW0_ROUTE_MASK},
    {0, PAD_CFG_DIRECTION_CHANGE_MASK, PAD_CFG_DIRECTION_VALUE_MASK, 0, PAD_DW0,
     PAD_DW0_DIRECTION_MASK},
    {0, PAD_CFG_INVERT_CHANGE_MASK, PAD_CFG_INVERT_VALUE_MASK, 12, PAD_DW0, PAD_DW0_INVERT},
    {0, PAD_CFG_OUTPUT_CHANGE_MASK, PAD_CFG_OUTPUT_VALUE_MASK, -14, PAD_DW0, PAD_DW0_TX_STATE},
    {1, PAD_CFG_OVERRIDE_CHANGE_MASK, PAD_CFG_OVERRIDE_VALUE_MASK, 14, PAD_DW0,
     PAD_DW0_INPUT_OVERRIDE},
    {0, PAD_CFG_MODE_CHANGE_MASK, PAD_CFG_MODE_VALUE_MASK, 9, PAD_DW0, PAD_DW0_MODE_MASK},
    {1, PAD_CFG_TERM_CHANGE_MASK, PAD_CFG_TERM_VALUE_MASK, 9, PAD_DW1, PAD_DW1_TERM_MASK},
};

constexpr UINT32 Move(UINT32 Bits, INT32 Shift) {
  return Shift >= 0 ? Bits << Shift : Bits >> -Shift;
}

// A field's value bits land exactly on the bits its own change masks, so an
// unchanged field adds nothing to the value.
constexpr bool FieldsAreConsistent() {
  for (const PadCfgField &F : kPadCfgFields)
    if (Move(F.ValueMask, F.Shift) != F.PadMask || (F.ValueMask & ~F.ChangeMask) != 0) return false;
  return true;
}
static_assert(FieldsAreConsistent());

// Reset domain codes; the two alternative-reset groups number the domains differently.
constexpr UINT8 RESET_CODE_INVALID = 0xFF;
struct ResetCodeMap {
  UINT8 Code;
  UINT8 AltGroupDomain;
  UINT8 OtherGroupDomain;
};
constexpr ResetCodeMap kResetCodes[] = {
    {0, 0, 0}, {1, 3, 0}, {3, 1, 1}, {5, 2, 2}, {7, 0, RESET_CODE_INVALID}, {9, 3, 3},
};

UINT32 LockCode(UINT32 Request, UINT32 Shift) {
  return (Request >> Shift) & PAD_CFG_LOCK_CODE_MASK;
}

// Pad bit if Condition holds, else no bit.
UINT32 PadBitIf(BOOLEAN Condition) { return Condition ? GPIO_STRAP_PAD_BIT : 0; }

}  // namespace

UINT32 GpioTranslateResetCode(UINT32 Group, UINT8 Code) {
  BOOLEAN Alt = IsGpioAltResetGroup(Group);
  for (const ResetCodeMap &Map : kResetCodes) {
    if (Map.Code != Code) continue;
    UINT8 Domain = Alt ? Map.AltGroupDomain : Map.OtherGroupDomain;
    return Domain == RESET_CODE_INVALID ? 0 : Domain;
  }
  return 0;
}

EFI_STATUS GpioBuildPadCfgMasks(const GpioPadConfig *Record, UINT32 Values[], UINT32 Masks[]) {
  if (Record == NULL || Values == NULL || Masks == NULL) return EFI_INVALID_PARAMETER;
  const UINT32 Words[] = {Record->Word0, Record->Word1};
  if ((Record->Word0 & PAD_CFG_RESET_CHANGE_MASK) != 0) Masks[PAD_DW0] |= PAD_DW0_RESET_MASK;
  Values[PAD_DW0] |=
      GpioTranslateResetCode(VARIANT_STRAP_GROUP, (UINT8)(Record->Word0 >> PAD_CFG_RESET_SHIFT))
      << PAD_DW0_RESET_SHIFT;
  for (const PadCfgField &F : kPadCfgFields) {
    UINT32 Word = Words[F.RecordWord];
    if ((Word & F.ChangeMask) == 0) continue;
    Masks[F.PadWord] |= F.PadMask;
    Values[F.PadWord] |= Move(Word & F.ValueMask, F.Shift);
  }
  return EFI_SUCCESS;
}

UINT32 GetGpioUnlockEntryIndex(UINT32 Row, UINT32 Block) {
  UINT32 RowCount;
  const GpioGroupInfo *Table = GetGpioGroupTable(&RowCount);
  UINT32 Index = 0;
  // One entry per 32-pad block and a spare per row, rows in table order.
  for (UINT32 R = 0; R < Row && R < RowCount; R++)
    Index += (Table[R].PadCount >> GPIO_REG_INDEX_SHIFT) + 1;
  return Index + Block;
}

GpioUnlockEntry *CreateGpioUnlockHob() {
  UINT32 Count = 0;
  UINT32 Last = GetLastGpioGroupNumber();
  for (UINT32 Group = GetGpioGroupNumber(0); Group <= Last; Group++)
    Count += (GetGpioGroupPadCount(Group) >> GPIO_REG_INDEX_SHIFT) + 1;

  UINT32 *Data = static_cast<UINT32 *>(BuildGpioUnlockHob(Count * sizeof(GpioUnlockEntry)));
  if (Data == NULL) return NULL;
  // A new HOB's data is whatever the PEI core's memory held.
  for (UINT32 I = 0; I < Count * sizeof(GpioUnlockEntry) / sizeof(UINT32); I++) Data[I] = 0;
  return reinterpret_cast<GpioUnlockEntry *>(Data);
}

UINT32 GetGpioUnlockEntries(GpioUnlockEntry **Entries) {
  if (Entries == NULL) return 0;
  *Entries = NULL;
  VOID *Hob = FindGpioUnlockHob();
  if (Hob == NULL) {
    if (CreateGpioUnlockHob() == NULL) return 0;
    Hob = FindGpioUnlockHob();
    // Created but not found again: the HOB list is not readable.
    if (Hob == NULL) return 0;
  }
  UINT16 HobLength = static_cast<EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
  // A HOB too short for its own name holds no entries.
  if (HobLength < GUID_HOB_DATA_OFFSET) return 0;
  *Entries = reinterpret_cast<GpioUnlockEntry *>(static_cast<UINT8 *>(Hob) + GUID_HOB_DATA_OFFSET);
  return (UINT32)(HobLength - GUID_HOB_DATA_OFFSET) / sizeof(GpioUnlockEntry);
}

EFI_STATUS RecordGpioUnlock(UINT32 Request) {
  if (Request == 0) return EFI_SUCCESS;
  GpioUnlockEntry *Entries;
  UINT32 Count = GetGpioUnlockEntries(&Entries);
  if (Count == 0) return EFI_NOT_FOUND;
  UINT32 Index = GetGpioUnlockEntryIndex(VARIANT_STRAP_ROW, GPIO_STRAP_REG_INDEX);
  if (Index >= Count) return EFI_INVALID_PARAMETER;
  if (LockCode(Request, GPIO_UNLOCK_CFG_SHIFT) == PAD_CFG_LOCK_CODE_KEEP_UNLOCKED)
    Entries[Index].CfgUnlockBits |= GPIO_STRAP_PAD_BIT;
  if (LockCode(Request, GPIO_UNLOCK_OUTPUT_SHIFT) == PAD_CFG_LOCK_CODE_KEEP_UNLOCKED)
    Entries[Index].OutputUnlockBits |= GPIO_STRAP_PAD_BIT;
  return EFI_SUCCESS;
}

EFI_STATUS GpioApplyPadConfig(const GpioPadConfig *Record) {
  UINT32 Values[GPIO_PAD_CFG_WORDS] = {0, 0, 0};
  UINT32 Masks[GPIO_PAD_CFG_WORDS] = {0, 0, 0};
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  if (!IsStrapPadValid() || !IsStrapPadHostOwned()) return EFI_UNSUPPORTED;

  UINT32 W0 = Record->Word0;
  UINT32 W1 = Record->Word1;
  UINT32 Request = (W1 >> PAD_CFG_UNLOCK_SHIFT) & PAD_CFG_UNLOCK_MASK;
  BOOLEAN RouteEnables = (W0 & PAD_CFG_ROUTE_ENABLES) != 0;
  // A pad routed to SCI/GPE must keep its configuration unlocked.
  if (RouteEnables && (W0 & PAD_CFG_ROUTE_SCI) != 0 &&
      LockCode(Request, GPIO_UNLOCK_CFG_SHIFT) != PAD_CFG_LOCK_CODE_KEEP_UNLOCKED)
    return EFI_INVALID_PARAMETER;

  GpioBuildPadCfgMasks(Record, Values, Masks);
  for (UINT8 Word = 0; Word < GPIO_PAD_CFG_WORDS; Word++)
    GpioWritePadCfgWord(Word, ~Masks[Word], Values[Word]);

  const UINT32 Group = VARIANT_STRAP_GROUP;
  const UINT32 Index = GPIO_STRAP_REG_INDEX;
  // An SMI route needs the pad in host mode.
  if (RouteEnables && (W0 & PAD_CFG_ROUTE_SMI) != 0) {
    GpioUpdateGroupReg(GpioRegHostMode, Group, Index, ~GPIO_STRAP_PAD_BIT, GPIO_STRAP_PAD_BIT);
  } else {
    GpioUpdateGroupReg(GpioRegHostMode, Group, Index,
                       ~PadBitIf((W0 & PAD_CFG_HOST_MODE_CHANGE) != 0),
                       PadBitIf((W0 & PAD_CFG_HOST_MODE_VALUE) != 0));
  }
  UINT32 EnableClear = ~PadBitIf(RouteEnables);
  GpioUpdateGroupReg(GpioRegGpeEnable, Group, Index, EnableClear,
                     PadBitIf((W0 & PAD_CFG_ROUTE_SCI) != 0));
  EFI_STATUS Status = GpioUpdateGroupReg(GpioRegNmiEnable, Group, Index, EnableClear,
                                         PadBitIf((W0 & PAD_CFG_ROUTE_NMI) != 0));
  if (Status == EFI_UNSUPPORTED && (W0 & PAD_CFG_ROUTE_NMI) != 0) return EFI_UNSUPPORTED;
  Status = GpioUpdateGroupReg(GpioRegSmiEnable, Group, Index, EnableClear,
                              PadBitIf((W0 & PAD_CFG_ROUTE_SMI) != 0));
  if (Status == EFI_UNSUPPORTED && (W0 & PAD_CFG_ROUTE_SMI) != 0) return EFI_UNSUPPORTED;

  if (Request == 0) return EFI_SUCCESS;
  // A plain GPIO output that asks for no output lock keeps its output unlocked.
  if ((W0 & PAD_CFG_MODE_CODE_MASK) == PAD_CFG_MODE_GPIO &&
      ((W0 & PAD_CFG_DIRECTION_CODE_MASK) >> PAD_CFG_DIRECTION_SHIFT) ==
          PAD_CFG_DIRECTION_OUTPUT_ONLY &&
      LockCode(Request, GPIO_UNLOCK_OUTPUT_SHIFT) == 0)
    Request |= PAD_CFG_LOCK_CODE_KEEP_UNLOCKED << GPIO_UNLOCK_OUTPUT_SHIFT;
  return RecordGpioUnlock(Request);
}
