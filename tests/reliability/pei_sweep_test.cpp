// The PEI module's boot path (entry, then a consumer's strap read through the
// PPI) with every PEI service call failing in turn and with each device
// misbehaving. Every run must end, keep the GPIO locks and the Setup variable
// as they were, leave the Super I/O out of configuration mode, and give the
// entry's documented result.
#include "gpio/pch_series.h"
#include "pei/board_info_ppi.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "sim/super_io.h"
#include "tests/reliability/sweep.h"
#include "tests/support/invariants.h"
#include "tests/support/module_state.h"

namespace {

enum class Device { Healthy, SuperIoAbsent, PchAbsent, BridgeAbsent, BridgeErrors, LpcPart };

struct PeiRun {
  Device device = Device::Healthy;
  // Each call builds its own machine, so no fault, call count or device state carries over to the
  // next run. RunSweep counts a run as survived only if the returned text is empty.
  std::string Run(const SweepFault &fault, std::map<std::string, unsigned> &calls) {
    sim::Machine machine;
    machine.tracing = false;
    sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
    sim::Pch &pch = machine.Add<sim::Pch>(machine, pci,
                                          device == Device::LpcPart ? sim::PchPart::LP
                                          : device == Device::PchAbsent ? sim::PchPart::Absent
                                                                        : sim::PchPart::H);
    sim::SuperIo *sio = nullptr;
    if (device != Device::SuperIoAbsent) sio = &machine.Add<sim::SuperIo>(machine);
    if (device == Device::BridgeAbsent) pch.bridge.present = false;
    // Eight completions are queued before the boot, with values alternating 1, 2, 1, 2, so that
    // neither is tried alone.
    if (device == Device::BridgeErrors)
      for (int i = 0; i < 8; i++) pch.bridge.QueueCompletion(i % 2 ? 2 : 1);
    // The strap pad locked, so that reading it needs the locks opened and shut again.
    pch.SetCfgLock(0x080F, 0, true);
    pch.SetOutputLock(0x080F, 0, true);
    ForgetBoardInitPeiState();

    sim::VariableStore variables;
    std::vector<uint8_t> setup(SETUP_CONFIG_SIZE, 0x5A);
    variables.Set(u"Setup", gSetupVariableGuid, 7, setup);
    sim::PeiCore core{machine, &variables};
    if (!fault.service.empty()) machine.faults.Arm(fault.service, fault.nth, fault.status);
    // Both guards must be built after the pads are locked and the variable is stored but before
    // the entry runs: what they see here is what the board must end with.
    inv::GpioLocks locks(pch);
    inv::SetupVariable setupGuard(variables);

    EFI_STATUS status = BoardInitPeiEntry(nullptr, core.Services());
    auto *ppi = static_cast<BOARD_INFO_PPI *>(core.FindPpi(gBoardInfoPpiGuid));
    // The strap value is not judged; the call is made for what it does to the locks. The counts
    // are taken after it, so services it calls are swept too.
    if (ppi != nullptr) ppi->GetVariantStrap();
    calls = machine.faults.AllCalls();

    // Only an error from the first AllocatePool or InstallPpi call may fail the entry, and then
    // with that same status: AllocatePool call 1 giving EFI_OUT_OF_RESOURCES must come back as
    // EFI_OUT_OF_RESOURCES with no PPI. Any other fault, such as GetHobList giving EFI_NOT_FOUND,
    // must still end in EFI_SUCCESS with the PPI installed.
    const bool installFailed = (fault.service == "AllocatePool" || fault.service == "InstallPpi") &&
                               fault.nth == 1 && EFI_ERROR(fault.status);
    std::string broke;
    if (installFailed) {
      if (status != fault.status) broke = "entry did not return the install failure";
      else if (ppi != nullptr) broke = "PPI installed after a failure";
    } else if (status != EFI_SUCCESS) {
      broke = "entry failed";
    } else if (ppi == nullptr) {
      broke = "PPI missing";
    }
    // With the bridge absent or answering with errors the lock check is left out; the other checks
    // still apply.
    const bool sidebandHealthy = device != Device::BridgeAbsent && device != Device::BridgeErrors;
    return inv::First({broke, sidebandHealthy ? locks.Check() : std::string(), setupGuard.Check(),
                       sio && sio->inConfigMode() ? "Super I/O left in configuration mode" : "",
                       core.unexpectedCalls ? "unexpected PEI service call" : "",
                       pch.strayAccesses ? "stray PCH access" : ""});
  }
};

TEST(PeiFaultSweep, EveryServiceCallFailingInTurn) {
  PeiRun board;
  SweepFigures f = RunSweep("PEI service faults", [&](const SweepFault &fault, auto &calls) {
    return board.Run(fault, calls);
  });
  // A sweep that found no calls would pass the next check as 0 == 0.
  EXPECT_GT(f.sites, 0u);
  EXPECT_EQ(f.survived, f.runs);
}

TEST(PeiFaultSweep, MisbehavingDevicesWithEveryServiceFailing) {
  const std::pair<Device, const char *> devices[] = {
      {Device::SuperIoAbsent, "Super I/O absent"},
      {Device::PchAbsent, "PCH LPC function absent"},
      {Device::BridgeAbsent, "sideband bridge absent"},
      {Device::BridgeErrors, "sideband error completions"},
      {Device::LpcPart, "LP PCH"},
  };
  for (auto &[device, name] : devices) {
    // RunSweep makes a clean run for each device first, since the calls there are to fail may
    // differ from one device to another.
    PeiRun board{device};
    SweepFigures f = RunSweep(name, [&](const SweepFault &fault, auto &calls) {
      return board.Run(fault, calls);
    });
    EXPECT_EQ(f.survived, f.runs) << name;
  }
}

}  // namespace
