// Any pad configuration record on a strap pad in any lock and ownership state:
// the write touches only the bits the record's translation names, leaves every
// lock register as it found it (when the sideband answers), never writes a pad
// it does not own, and reaches no address outside the GPIO registers.
#include <cstdio>
#include <cstdlib>

#include "fuzz/hob_input.h"
#include "gpio/gpio_instance.h"
#include "gpio/pad_config.h"
#include "gpio/pch_series.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "tests/support/invariants.h"
#include "tests/support/module_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  GpioPadConfig record;
  record.Word0 = in.Dword();
  record.Word1 = in.Dword();
  const uint8_t flags = in.Byte();
  const uint32_t cfgLocks = in.Dword();
  const uint32_t outputLocks = in.Dword();
  const uint32_t owners = in.Dword();
  uint32_t words[3];
  for (auto &w : words) w = in.Dword();

  sim::Machine machine;
  machine.tracing = false;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  static const sim::PchPart parts[] = {sim::PchPart::H, sim::PchPart::LP,
                                       sim::PchPart::Unrecognised, sim::PchPart::Absent};
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci, parts[flags & 3]);
  sim::PeiCore core{machine, nullptr};
  ForgetBoardInitPeiState();

  const uint32_t group = VARIANT_STRAP_GROUP;
  const bool padExists = (group & 0x1F) < pch.Layout().size() &&
                         GPIO_STRAP_PAD < pch.Layout()[group & 0x1F].PadCount;
  if (padExists) {
    pch.SetGroupReg(sim::GpioRegRole::CfgLock, group, GPIO_STRAP_REG_INDEX, cfgLocks);
    pch.SetGroupReg(sim::GpioRegRole::OutputLock, group, GPIO_STRAP_REG_INDEX, outputLocks);
    pch.SetGroupReg(sim::GpioRegRole::Ownership, group, GPIO_STRAP_PAD / 8, owners);
    for (unsigned w = 0; w < 3; w++) pch.SetPadDw(group, GPIO_STRAP_PAD, w, words[w]);
    pch.SetPinLevel(group, GPIO_STRAP_PAD, flags & 4);
  }
  // A failed sideband message may leave a lock open; everything else must still hold.
  const bool sidebandFails = flags & 8;
  if (sidebandFails) pch.bridge.QueueCompletion(2);
  inv::GpioLocks locks(pch);
  const auto before = pch.Snapshot();

  EFI_STATUS status = GpioApplyPadConfig(&record);

  UINT32 values[3] = {0, 0, 0};
  UINT32 masks[3] = {0, 0, 0};
  GpioBuildPadCfgMasks(&record, values, masks);
  FUZZ_CHECK((values[0] & ~masks[0]) == 0 && (values[1] & ~masks[1]) == 0 && values[2] == 0,
             "translation sets bits outside its masks");

  if (!sidebandFails) FUZZ_INVARIANT(locks.Check());
  FUZZ_CHECK(pch.strayAccesses == 0 && machine.unmappedAccesses == 0, "stray access");

  const bool hostOwned = padExists && ((owners >> (4 * (GPIO_STRAP_PAD % 8))) & 0x3) == 0;
  const auto after = pch.Snapshot();
  if (!hostOwned || status == EFI_UNSUPPORTED) {
    if (!hostOwned) FUZZ_CHECK(status == EFI_UNSUPPORTED, "status %llx", (unsigned long long)status);
    FUZZ_CHECK(after == before, "registers written for a pad that is not the host's");
    return 0;
  }
  // Bits the record does not name keep their value; the input state follows the pin.
  for (unsigned w = 0; w < 3; w++) {
    uint32_t keep = ~masks[w] & ~(w == 0 ? (uint32_t)sim::Pch::PAD_DW0_RX_STATE : 0u);
    uint32_t now = pch.PadDw(group, GPIO_STRAP_PAD, w);
    FUZZ_CHECK(((now ^ words[w]) & keep) == 0, "DW%u bits outside the record changed: %08x -> %08x",
               w, words[w], now);
  }
  // Elsewhere only the strap pad's bit of its block's host-mode and enable registers.
  const sim::GpioGroupLayout &g = pch.Layout()[group & 0x1F];
  const uint32_t port = (uint32_t)(g.PortId & 0xFF) << 16;
  const uint32_t block = 4 * GPIO_STRAP_REG_INDEX;
  const uint32_t padBase = g.PadConfigBase + 16u * GPIO_STRAP_PAD;
  for (auto &[key, value] : after) {
    uint32_t was = before.at(key);
    if (value == was) continue;
    uint32_t off = key & 0xFFFF;
    if ((key & 0xFF0000) == port && off >= padBase && off < padBase + 12) continue;
    const bool lockReg = off == g.CfgLockReg + 2 * block || off == g.OutputLockReg + 2 * block;
    const bool padBitReg = (key & 0xFF0000) == port &&
                           (off == g.HostModeReg + block || off == g.GpeEnableReg + block ||
                            off == g.SmiEnableReg + block || off == g.NmiEnableReg + block ||
                            (sidebandFails && lockReg));
    FUZZ_CHECK(padBitReg && ((value ^ was) & ~GPIO_STRAP_PAD_BIT) == 0,
               "register %06x changed %08x -> %08x", key, was, value);
  }
  return 0;
}
