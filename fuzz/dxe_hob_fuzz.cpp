// DXE start-up over any well-formed HOB list: the wait-skip HOB is found
// wherever it lies (the first one, never a near miss), the PM-timer wait runs
// only without it, and interrupts end as they were found.
#include <cstdio>
#include <cstdlib>

#include "board/guids.h"
#include "dxe/common/dxe_startup.h"
#include "fuzz/hob_input.h"
#include "sim/dxe_core.h"
#include "sim/pm_timer.h"
#include "tests/support/invariants.h"
#include "tests/support/module_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  sim::Machine machine;
  machine.tracing = false;
  sim::PmTimer &timer = machine.Add<sim::PmTimer>(machine);
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};

  uint8_t flags = in.Byte();
  machine.interruptsEnabled = flags & 1;
  timer.count = in.Dword() & sim::PmTimer::kMask;
  timer.advancePerRead = 1 + (flags >> 1 & 0x3F);
  BuildFuzzHobs(in, core.Hobs(), gStartupWaitSkipHobGuid, gGpioUnlockHobGuid);

  auto found = core.Hobs().FindGuidHobs(gStartupWaitSkipHobGuid);
  void *expected = found.empty() ? nullptr : found.front();

  ForgetSetupItemDxeState();
  const bool interruptsBefore = machine.interruptsEnabled;
  DxeDriverStartup(nullptr, core.SystemTable());

  FUZZ_CHECK(gHobList == core.Hobs().Head(), "HOB list not cached");
  FUZZ_CHECK(FindStartupWaitSkipHob() == expected, "skip HOB %p, expected %p",
             FindStartupWaitSkipHob(), expected);
  if (expected != nullptr)
    FUZZ_CHECK(timer.reads == 0, "waited %llu reads despite the skip HOB",
               (unsigned long long)timer.reads);
  else
    FUZZ_CHECK(timer.reads >= 2, "no wait without the skip HOB");
  FUZZ_INVARIANT(inv::InterruptFlag(machine, interruptsBefore));
  FUZZ_INVARIANT(inv::DxeCoreHealth(core, 0));
  return 0;
}
