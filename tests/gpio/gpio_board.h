// Boards for the GPIO tests: the PCI window with the simulated PCH, and for
// the PEI services a PEI core that hands over its services pointer and HOBs,
// with BoardInitPei on the back-end the test program is built for.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gpio/pch_series.h"
#include "sim/machine.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "tests/support/module_state.h"
#include "tests/support/pei_module.h"

// A register access as a test states it.
struct Access {
  sim::TraceKind kind;
  uint64_t address;
  unsigned width;
  uint64_t value;
  bool operator==(const Access &o) const {
    return kind == o.kind && address == o.address && width == o.width && value == o.value;
  }
};
void PrintTo(const Access &a, std::ostream *os);

constexpr uint64_t kLpcDeviceId = 0xE00F8002;
constexpr uint64_t kSbVendorId = 0xE00F9000;
constexpr uint64_t kSbAddress = 0xE00F90D0;
constexpr uint64_t kSbData = 0xE00F90D4;
constexpr uint64_t kSbStatus = 0xE00F90D8;
constexpr uint64_t kSbRouting = 0xE00F90DA;
constexpr uint64_t kSbAddressHigh = 0xE00F90DC;

// The strap group's registers on the H series, port 0x6A.
constexpr uint64_t Port6A(uint32_t offset) { return 0xFD6A0000ull | offset; }
constexpr uint32_t kStrapGroup = 0x080F;

class PchBoard : public ::testing::Test {
 protected:
  sim::Machine machine;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::Pch &pch = machine.Add<sim::Pch>(machine, pci);

  // Each test starts as a module fresh from its image: series not yet detected.
  PchBoard() { ForgetModuleState(); }

  void UsePart(sim::PchPart part) {
    pch.SetPart(part);
    ForgetGpioState();
  }

  std::vector<Access> Accesses() const;
  // Accesses to the PCH's private configuration space.
  std::vector<Access> GpioAccesses() const;
};

class PeiPchBoard : public PchBoard {
 protected:
  sim::PeiCore core{machine, nullptr};
  PeiModule module{machine, core};
};
