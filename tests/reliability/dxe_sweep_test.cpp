// SetupItemDxe's boot path (start, then the platform installing the Setup-item
// protocol) with every DXE service and protocol call failing in turn, and with
// the PM timer stuck, absent or all ones: every run ends, interrupts end as
// found, no pool is leaked or freed twice, no callback outlives an unloaded
// image, and the items are handed over once the protocol can be reached.
#include "dxe/setup_item/setup_item_dxe.h"
#include "sim/setup_item_producer.h"
#include "tests/dxe_common/dxe_core_board.h"
#include "tests/reliability/sweep.h"
#include "tests/support/invariants.h"
#include "tests/support/module_state.h"

namespace {

enum class Timer { Running, Stuck, Absent };

std::string RunSetupItemBoot(const SweepFault &fault, std::map<std::string, unsigned> &calls,
                             Timer timerState, bool interruptsOn) {
  sim::Machine machine;
  machine.tracing = false;
  sim::PmTimer &timer = machine.Add<sim::PmTimer>(machine);
  timer.advancePerRead = timerState == Timer::Stuck ? 0 : 1;
  timer.absent = timerState == Timer::Absent;
  machine.interruptsEnabled = interruptsOn;
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};
  sim::SetupItemProducer producer{machine};
  ForgetSetupItemDxeState();
  if (!fault.service.empty()) machine.faults.Arm(fault.service, fault.nth, fault.status);

  EFI_STATUS status = core.StartImage("SetupItemDxe", SetupItemDxeEntry);
  std::string interrupts = inv::InterruptFlag(machine, interruptsOn);
  const bool unloaded = EFI_ERROR(status);
  producer.Install(core);
  calls = machine.faults.AllCalls();

  std::string broke;
  if (timerState != Timer::Running && timer.reads != 1000000)
    broke = "start-up wait not bounded by its read limit";
  // A failed registration leaves its event, unregistered, as the driver's contract says.
  else if (unloaded && core.OpenEvents() > (fault.service == "RegisterProtocolNotify" ? 1u : 0u))
    broke = "driver unloaded with its event open";
  else if (unloaded && !producer.calls.empty())
    broke = "items handed over by an unloaded driver";
  else if (producer.calls.size() != 0 && producer.calls.size() != 11)
    broke = "items handed over in part";
  else if (!unloaded && (fault.service == "ProcessItem" || fault.service == "CloseEvent") &&
           producer.calls.size() != 11)
    broke = "items not handed over";
  else if (fault.service.empty() && producer.calls.size() != 11)
    broke = "clean boot handed over no items";
  return inv::First({broke, interrupts, inv::DxeCoreHealth(core, 0)});
}

TEST(DxeFaultSweep, EveryServiceCallFailingInTurn) {
  for (bool interruptsOn : {true, false}) {
    SweepFigures f = RunSweep(interruptsOn ? "SetupItemDxe faults, interrupts on"
                                           : "SetupItemDxe faults, interrupts off",
                              [&](const SweepFault &fault, auto &calls) {
                                return RunSetupItemBoot(fault, calls, Timer::Running,
                                                        interruptsOn);
                              });
    EXPECT_GT(f.sites, 0u);
    EXPECT_EQ(f.survived, f.runs);
  }
}

TEST(DxeFaultSweep, BrokenPmTimerEndsTheWaitAndTheBootGoesOn) {
  for (Timer t : {Timer::Stuck, Timer::Absent}) {
    SCOPED_TRACE(t == Timer::Stuck ? "stuck" : "absent");
    std::map<std::string, unsigned> calls;
    EXPECT_EQ(RunSetupItemBoot(SweepFault{}, calls, t, true), "");
  }
}

}  // namespace
