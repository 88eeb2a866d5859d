// Group numbers and per-group facts used by the PEI pad services.
#include "gpio/pch_series.h"

UINT32 GetGpioGroupNumber(UINT32 RowIndex) {
  UINT32 Prefix = IsPchLp() ? GPIO_GROUP_PREFIX_LP : GPIO_GROUP_PREFIX_H;
  return (Prefix << GPIO_GROUP_PREFIX_SHIFT) | RowIndex;
}

UINT32 GetLastGpioGroupNumber() {
  UINT32 RowCount;
  GetGpioGroupTable(&RowCount);
  return GetGpioGroupNumber(RowCount - 1);
}

UINT16 GetGpioGroupPadCount(UINT32 Group) {
  UINT32 RowCount;
  const GpioGroupInfo *Table = GetGpioGroupTable(&RowCount);
  UINT32 Row = Group & GPIO_GROUP_ROW_MASK;
  if (Row >= RowCount) return 0;
  return Table[Row].PadCount;
}

BOOLEAN IsGpioAltResetGroup(UINT32 Group) {
  return (Group == GPIO_ALT_RESET_GROUP_H || Group == GPIO_ALT_RESET_GROUP_LP) ? TRUE : FALSE;
}
