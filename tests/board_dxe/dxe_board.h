// A healthy board for BoardInitDxe tests: PCI window with root port 00:1C.6,
// a DXE core with a Setup variable, an SMBIOS producer, a PCD database and the
// platform flags record. Protocols are installed by the test when it wants.
// The driver is its host build unless a test runs on both back-ends
// (OnBothBackends), where it is also BoardInitDxe.efi on the emulator.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "board/guids.h"
#include "board/setup_config.h"
#include "dxe/board/board_init_dxe.h"
#include "dxe/common/dxe_startup.h"
#include "gpio/pch_series.h"
#include "sim/dxe_core.h"
#include "sim/ethernet.h"
#include "sim/machine.h"
#include "sim/pcd.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/platform_flags.h"
#include "sim/pm_timer.h"
#include "sim/smbios.h"
#include "sim/variable_store.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/module_state.h"

class BoardDxeTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSetupAttributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  explicit BoardDxeTest(bool withRootPort = true, bool skipStartupWait = true) {
    // Each test is a fresh load of the driver: module-wide pointers would
    // otherwise point into an earlier test's simulated core.
    ForgetBoardInitDxeState();
    if (skipStartupWait) dxe.Hobs().AddGuidHob(gStartupWaitSkipHobGuid);
    if (withRootPort) rootPort = &pci.Attach<sim::PciBridge>(0x1C, 6, 0x8086, 0x7ABE);
    SetStrap(0);
    std::vector<uint8_t> setup(SETUP_CONFIG_SIZE);
    for (size_t i = 0; i < setup.size(); i++) setup[i] = (uint8_t)(i * 7 + 3);
    setup[SETUP_SWAP_OPTION_A] = 1;
    setup[SETUP_SWAP_OPTION_B] = 2;
    setup[SETUP_ROOT_PORT_DEVICE_OPTION] = 5;
    SetSetup(setup);
  }

  sim::Machine machine;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::PmTimer &timer = machine.Add<sim::PmTimer>(machine);
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci);
  sim::VariableStore variables;
  sim::DxeCore dxe{machine, variables};
  sim::SmbiosTable smbios{machine, dxe};
  sim::PcdDatabase pcd{machine};
  sim::PlatformFlags flags;
  sim::PciBridge *rootPort = nullptr;
  sim::PciBridge *bridge = nullptr;
  sim::PciFunction *device = nullptr;

  // A bridge on the root port's secondary bus with a device on its own.
  void FitDeviceBehindRootPort() {
    bridge = &pci.AttachBelow<sim::PciBridge>(*rootPort, 0, 0, 0x8086, 0x244E);
    device = &pci.AttachBelow<sim::PciFunction>(*bridge, 0, 0, 0x10EC, 0x8168);
  }

  // The DXE strap is pad 1 of group 0x080F, read as its pin stands.
  static constexpr uint32_t kStrapGroup = 0x080F;
  static constexpr uint32_t kStrapPad = 1;
  void SetStrap(UINT32 value) { pch.SetPinLevel(kStrapGroup, kStrapPad, value != 0); }
  // The board conditions under which the strap read fails with this status.
  void FailStrap(EFI_STATUS status) {
    if (status == EFI_UNSUPPORTED) {
      pch.SetOwner(kStrapGroup, kStrapPad, 1);  // owned by another agent
    } else {
      pch.SetPart(sim::PchPart::LP);  // no strap pads on this series
      ForgetGpioState();
    }
  }
  // Reads of the PCH's GPIO registers.
  size_t StrapReads() const {
    return machine.trace
        .Accesses(sim::TraceKind::MmioRead, sim::Pch::PRIVATE_CFG_BASE,
                  sim::Pch::PRIVATE_CFG_BASE + sim::Pch::kPrivateCfgSize - 1)
        .size();
  }

  void SetSetup(std::vector<uint8_t> bytes, uint32_t attributes = kSetupAttributes) {
    variables.Set(u"Setup", gSetupVariableGuid, attributes, std::move(bytes));
  }
  std::vector<uint8_t> Setup() const {
    const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid);
    return v ? v->data : std::vector<uint8_t>{};
  }

  boot::Backend backend = boot::Backend::HostBuild;
  DriverUnderTest &Driver() {
    if (!driver_)
      driver_ = std::make_unique<DriverUnderTest>(backend, machine, boot::Module::BoardInitDxe, &BoardInitDxeEntry,
                                                  &ForgetBoardInitDxeState);
    return *driver_;
  }
  EFI_STATUS StartDriver() { return dxe.StartImage("BoardInitDxe", Driver().Entry()); }
  // The driver's function or datum as the core sees it, on either back-end.
  uint64_t Address(const char *name, const void *host) { return Driver().Address(name, host); }

 private:
  std::unique_ptr<DriverUnderTest> driver_;
};

// A fixture whose tests run with the host build and with the image.
template <class Fixture>
class OnBothBackends : public Fixture, public ::testing::WithParamInterface<boot::Backend> {
 protected:
  OnBothBackends() { this->backend = GetParam(); }
};

// A fixture whose table of cases (each with a `name`) runs with both.
template <class Fixture, class Case>
class CasesOnBothBackends : public Fixture,
                            public ::testing::WithParamInterface<std::tuple<Case, boot::Backend>> {
 protected:
  CasesOnBothBackends() { this->backend = std::get<1>(this->GetParam()); }
  const Case &TestCase() const { return std::get<0>(this->GetParam()); }
};

// "Install_HostBuild", "Install_Image".
template <class CaseAndBackendTuple>
std::string CaseAndBackend(const ::testing::TestParamInfo<CaseAndBackendTuple> &info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         boot::BackendName(std::get<1>(info.param));
}

#define CASES_ON_BOTH_BACKENDS(Prefix, Suite, Cases)                                            \
  INSTANTIATE_TEST_SUITE_P(                                                                     \
      Prefix, Suite,                                                                            \
      ::testing::Combine(::testing::ValuesIn(Cases),                                            \
                         ::testing::Values(boot::Backend::HostBuild, boot::Backend::Image)),          \
      CaseAndBackend<Suite::ParamType>)

#define BOTH_BACKENDS(Suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                                   \
                           ::testing::Values(boot::Backend::HostBuild, boot::Backend::Image),       \
                           BackendParamName)
