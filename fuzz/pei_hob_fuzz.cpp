// The GPIO unlock HOB over any well-formed HOB list: the first one is used
// wherever it lies, a missing one is created with every entry clear, and
// recording an unlock writes only the strap pad's entry of that HOB.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "board/guids.h"
#include "fuzz/hob_input.h"
#include "gpio/gpio_instance.h"
#include "gpio/pad_config.h"
#include "gpio/pch_series.h"
#include "pei/pei_services.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "tests/support/module_state.h"

namespace {

// Every byte of the list after the hand-off HOB (whose end pointer moves when
// a HOB is created) up to the end marker, as offsets from the list head.
std::vector<uint8_t> Bytes(sim::HobList &hobs) {
  auto *p = static_cast<const uint8_t *>(hobs.Head());
  std::vector<uint8_t> out(p, p + hobs.UsedBytes() - sizeof(EFI_HOB_GENERIC_HEADER));
  std::fill_n(out.begin(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  sim::Machine machine;
  machine.tracing = false;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  uint8_t flags = in.Byte();
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci, flags & 1 ? sim::PchPart::LP : sim::PchPart::H);
  sim::PeiCore core{machine, nullptr};
  ForgetBoardInitPeiState();
  BuildFuzzHobs(in, core.Hobs(), gGpioUnlockHobGuid, gStartupWaitSkipHobGuid);

  auto found = core.Hobs().FindGuidHobs(gGpioUnlockHobGuid);
  const std::vector<uint8_t> before = Bytes(core.Hobs());
  const size_t endBefore = before.size();

  UINT32 rows = 0;
  const GpioGroupInfo *table = GetGpioGroupTable(&rows);
  UINT32 needed = 0;
  for (UINT32 r = 0; r < rows; r++) needed += table[r].PadCount / 32 + 1;

  GpioUnlockEntry *entries = nullptr;
  UINT32 count = GetGpioUnlockEntries(&entries);
  auto *hob = found.empty() ? nullptr : reinterpret_cast<uint8_t *>(found.front());
  if (hob != nullptr) {
    FUZZ_CHECK((uint8_t *)entries == hob + sizeof(EFI_HOB_GUID_TYPE), "not the first unlock HOB");
    FUZZ_CHECK(count == (found.front()->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)) / 8,
               "entry count %u", count);
  } else {
    auto created = core.Hobs().FindGuidHobs(gGpioUnlockHobGuid);
    FUZZ_CHECK(created.size() == 1, "unlock HOB not created");
    hob = reinterpret_cast<uint8_t *>(created.front());
    FUZZ_CHECK((uint8_t *)entries == hob + sizeof(EFI_HOB_GUID_TYPE), "entries not in new HOB");
    FUZZ_CHECK(count == needed, "created with %u entries, %u needed", count, needed);
    for (UINT32 i = 0; i < count; i++)
      FUZZ_CHECK(entries[i].CfgUnlockBits == 0 && entries[i].OutputUnlockBits == 0,
                 "new entry %u not clear", i);
  }
  FUZZ_CHECK(std::memcmp(Bytes(core.Hobs()).data(), before.data(), endBefore) == 0,
             "HOB list changed by the search");

  // Both locks asked to stay open.
  const std::vector<uint8_t> beforeRecord = Bytes(core.Hobs());
  EFI_STATUS status = RecordGpioUnlock(0xF);
  const std::vector<uint8_t> after = Bytes(core.Hobs());
  const UINT32 index = GetGpioUnlockEntryIndex(VARIANT_STRAP_ROW, GPIO_STRAP_REG_INDEX);
  const size_t entryStart = (uint8_t *)&entries[index] - (uint8_t *)core.Hobs().Head();
  for (size_t i = 0; i < after.size(); i++) {
    if (index < count && i >= entryStart && i < entryStart + sizeof(GpioUnlockEntry)) continue;
    FUZZ_CHECK(after[i] == beforeRecord[i], "byte %zu of the HOB list written", i);
  }
  if (index < count) {
    FUZZ_CHECK(status == EFI_SUCCESS, "status %llx", (unsigned long long)status);
    FUZZ_CHECK((entries[index].CfgUnlockBits & GPIO_STRAP_PAD_BIT) &&
                   (entries[index].OutputUnlockBits & GPIO_STRAP_PAD_BIT),
               "unlock not recorded");
  } else {
    FUZZ_CHECK(EFI_ERROR(status), "short HOB reported success");
  }
  FUZZ_CHECK(pch.strayAccesses == 0 && machine.unmappedAccesses == 0, "stray access");
  return 0;
}
