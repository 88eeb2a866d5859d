// The PEI Super I/O set-up over any Setup variable (absent, any size, any
// contents) and any GetVariable outcome: the option is taken only from a byte
// that was read, the Super I/O always leaves configuration mode, and the
// variable is never changed.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/setup_config.h"
#include "fuzz/hob_input.h"
#include "pei/super_io.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "sim/super_io.h"
#include "tests/support/invariants.h"

// Builds a simulated machine from the input, with a Setup variable, a possible GetVariable fault
// and a starting Super I/O register, then runs ConfigureSuperIoFromSetup once. The expected option
// bit and status are worked out from the same input values and compared with what the call left
// behind. The variable, the fault and the register must all be in place before the call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const size_t setupSize = in.Word() % (2 * SETUP_CONFIG_SIZE + 1);
  const uint8_t option = in.Byte();
  std::vector<uint8_t> setup(setupSize);
  for (size_t i = 0; i < setupSize; i++) setup[i] = in.empty() ? (uint8_t)i : in.Byte();
  // Written last so that the stored byte equals option, which the expected bit is computed from.
  if (setupSize > SETUP_SUPER_IO_OPTION) setup[SETUP_SUPER_IO_OPTION] = option;

  sim::Machine machine;
  machine.tracing = false;
  machine.Add<sim::PciExpressWindow>(machine);
  sim::SuperIo &sio = machine.Add<sim::SuperIo>(machine);
  sim::VariableStore variables;
  sim::PeiCore core{machine, &variables};
  // A zero-length variable counts as absent, so EFI_NOT_FOUND is expected for it.
  const bool present = (flags & 1) && setupSize != 0;
  if (present) variables.Set(u"Setup", gSetupVariableGuid, flags >> 4, setup);
  static const EFI_STATUS faults[] = {EFI_SUCCESS,           EFI_NOT_FOUND,
                                      EFI_DEVICE_ERROR,      EFI_BUFFER_TOO_SMALL,
                                      EFI_WARN_STALE_DATA,   EFI_WARN_BUFFER_TOO_SMALL,
                                      EFI_UNSUPPORTED, EFI_INVALID_PARAMETER};
  // Bits 1 to 3 pick the fault: flags 0x08 gives index 4, EFI_WARN_STALE_DATA.
  const EFI_STATUS fault = faults[flags >> 1 & 7];
  if (fault != EFI_SUCCESS) machine.faults.Arm("GetVariable", 1, fault);
  // Starting from all ones or all zeros shows that the bit is cleared as well as set.
  sio.Reg(SIO_LDN, SIO_REG_F1) = flags & 0x80 ? 0xFF : 0x00;
  inv::SetupVariable guard(variables);

  EFI_STATUS status = ConfigureSuperIoFromSetup(core.Services());

  // Warnings are not errors, so the option is still expected to be used after one.
  const bool callRan = !EFI_ERROR(fault);
  // A variable too short to reach the option still succeeds, but the bit must end clear.
  const bool optionRead = callRan && present && setupSize > SETUP_SUPER_IO_OPTION &&
                          setupSize <= SETUP_CONFIG_SIZE;
  const bool expectBit3 = optionRead && option != 0;
  FUZZ_CHECK(((sio.Reg(SIO_LDN, SIO_REG_F1) & SIO_REG_BIT3) != 0) == expectBit3,
             "option bit %d, expected %d (size %zu, fault %llx)",
             (sio.Reg(SIO_LDN, SIO_REG_F1) & SIO_REG_BIT3) != 0, expectBit3, setupSize,
             (unsigned long long)fault);
  FUZZ_CHECK(!sio.inConfigMode(), "Super I/O left in configuration mode");
  // An injected status comes first: it is expected back, warnings included, even when the variable
  // is absent or too large.
  if (fault != EFI_SUCCESS) {
    FUZZ_CHECK(status == fault, "status %llx for fault %llx",
               (unsigned long long)status, (unsigned long long)fault);
  } else if (!present) {
    FUZZ_CHECK(status == EFI_NOT_FOUND, "status %llx", (unsigned long long)status);
  } else if (setupSize > SETUP_CONFIG_SIZE) {
    FUZZ_CHECK(status == EFI_BUFFER_TOO_SMALL, "status %llx", (unsigned long long)status);
  } else {
    FUZZ_CHECK(status == EFI_SUCCESS, "status %llx", (unsigned long long)status);
  }
  FUZZ_INVARIANT(guard.Check());
  FUZZ_CHECK(machine.unmappedAccesses == 0, "stray access");
  return 0;
}
