// BoardInitDxe's Setup adjustments over any stored Setup variable (absent, of
// any size and attributes, any contents), any state of the device path below
// root port 00:1C.6, and either read or write failing with an error or a
// warning. The stored variable must end exactly as the adjustments give it from
// what was read, only bytes 0x124F, 0xB9A and 0xD32 ever change, nothing is
// written that was not read, and the entry never reports an error.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/guids.h"
#include "board/setup_config.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "fuzz/hob_input.h"
#include "gpio/pch_series.h"
#include "sim/dxe_core.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "tests/support/module_state.h"
#include "tests/support/invariants.h"

namespace {

enum class Below { Nothing, Bridge, Device };

uint8_t Exchanged(uint8_t v) { return v == 1 ? 2 : v == 2 ? 1 : v; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const uint8_t faults = in.Byte();
  const uint8_t buses = in.Byte();

  // The stored variable: mostly the record's own size, else any size.
  size_t setupSize = SETUP_CONFIG_SIZE;
  if (flags & 1) setupSize = in.Word() % (2 * SETUP_CONFIG_SIZE + 1);
  const bool present = !(flags & 2) && setupSize != 0;
  const uint32_t attributes = 1 + in.Byte() % 7;
  std::vector<uint8_t> setup(setupSize);
  const uint8_t seed = in.Byte();
  for (size_t i = 0; i < setupSize; i++) setup[i] = (uint8_t)(seed + i * 13);
  for (size_t at : {SETUP_ROOT_PORT_DEVICE_OPTION, SETUP_SWAP_OPTION_A, SETUP_SWAP_OPTION_B}) {
    uint8_t v = in.Byte();
    if (at < setupSize) setup[at] = v & 0x80 ? v : v % 4;
  }

  sim::Machine machine;
  machine.tracing = false;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci);
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};
  core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
  ForgetBoardInitDxeState();
  if (present) variables.Set(u"Setup", gSetupVariableGuid, attributes, setup);

  // Root port 00:1C.6, numbered or not, with a bridge and a device below it.
  const bool rootPort = !(flags & 4);
  static const Below kBelow[] = {Below::Nothing, Below::Bridge, Below::Device, Below::Device};
  const Below below = kBelow[flags >> 3 & 3];
  const bool numbered = flags & 0x20;
  const uint8_t secondary = (uint8_t)(1 + buses % 0xFE), subordinate = (uint8_t)(secondary + 1);
  if (rootPort) {
    auto &port = pci.Attach<sim::PciBridge>(0x1C, 6, 0x8086, 0x43BE);
    if (numbered) port.Set(0x18, 4, (uint32_t)subordinate << 16 | (uint32_t)secondary << 8);
    if (below != Below::Nothing) {
      auto &bridge = pci.AttachBelow<sim::PciBridge>(port, 0, 0, 0x10B5, 0x8608);
      if (numbered)
        bridge.Set(0x18, 4, (uint32_t)subordinate << 16 | (uint32_t)subordinate << 8 | secondary);
      if (below == Below::Device) pci.AttachBelow<sim::PciFunction>(bridge, 0, 0, 0x144D, 0xA808);
    }
  }
  const bool devicePresent = rootPort && below == Below::Device;

  // One read or write failing: an error replaces the call, a warning lets it run.
  static const EFI_STATUS kStatuses[] = {EFI_NOT_FOUND,       EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,
                                         EFI_WARN_STALE_DATA, EFI_INVALID_PARAMETER,
                                         EFI_WRITE_PROTECTED, EFI_OUT_OF_RESOURCES,
                                         EFI_WARN_WRITE_FAILURE};
  const char *service = faults & 1 ? "SetVariable" : "GetVariable";
  const unsigned call = 1 + (faults >> 1 & 1);
  const EFI_STATUS status = kStatuses[faults >> 2 & 7];
  const bool armed = faults & 0x20;
  if (armed) machine.faults.Arm(service, call, status);
  auto failed = [&](const char *s, unsigned n) {
    return armed && std::string(s) == service && n == call;
  };

  // What the adjustments give: a read counts only when it returns the whole record.
  const bool usable = present && setupSize == SETUP_CONFIG_SIZE;
  std::vector<uint8_t> stored = setup;
  unsigned reads = 0, writes = 0;
  auto read = [&]() {
    bool fails = failed("GetVariable", ++reads);
    return usable && !fails;
  };
  auto write = [&](const std::vector<uint8_t> &bytes) {
    if (!(failed("SetVariable", ++writes) && EFI_ERROR(status))) stored = bytes;
  };
  if (read() && devicePresent) {
    auto first = stored;
    first[SETUP_ROOT_PORT_DEVICE_OPTION] = 0;
    write(first);
  }
  if (read()) {
    auto second = stored;
    second[SETUP_SWAP_OPTION_A] = Exchanged(second[SETUP_SWAP_OPTION_A]);
    second[SETUP_SWAP_OPTION_B] = Exchanged(second[SETUP_SWAP_OPTION_B]);
    write(second);
  }

  inv::SetupVariable guard(variables);
  inv::GpioLocks locks(pch);
  EFI_STATUS entry = core.StartImage("BoardInitDxe", BoardInitDxeEntry);

  FUZZ_CHECK(!EFI_ERROR(entry), "entry returned %llx", (unsigned long long)entry);
  const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid);
  FUZZ_CHECK((v != nullptr) == present, "Setup variable %s", v ? "created" : "deleted");
  if (v) {
    FUZZ_CHECK(v->data == stored, "Setup other than expected (size %zu, fault %s %u %llx)",
               setupSize, armed ? service : "none", call, (unsigned long long)status);
    FUZZ_CHECK(v->attributes == attributes, "attributes changed");
  }
  FUZZ_CHECK(machine.faults.Calls("SetVariable") == writes, "%u writes, expected %u",
             machine.faults.Calls("SetVariable"), writes);
  FUZZ_INVARIANT(guard.Check());
  FUZZ_INVARIANT(locks.Check());
  FUZZ_INVARIANT(inv::DxeCoreHealth(core, 0));
  FUZZ_CHECK(variables.size() == (present ? 1u : 0u), "a variable was created");
  FUZZ_CHECK(core.unexpectedCalls == 0, "unexpected call");
  return 0;
}
