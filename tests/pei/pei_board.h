// A healthy board for PEI tests: PCI window, Super I/O, PEI core with the
// read-only variable PPI and a Setup variable. `module` is BoardInitPei on the
// back-end the test program is built for (tests/support/pei_module.h).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "board/setup_config.h"
#include "sim/machine.h"
#include "sim/pci.h"
#include "sim/pei_core.h"
#include "sim/super_io.h"
#include "sim/variable_store.h"
#include "tests/support/pei_module.h"

class PeiBoard : public ::testing::Test {
 protected:
  sim::Machine machine;
  sim::PciExpressWindow &pci = machine.Add<sim::PciExpressWindow>(machine);
  sim::SuperIo &sio = machine.Add<sim::SuperIo>(machine);
  sim::VariableStore variables;
  sim::PeiCore core{machine, &variables};
  PeiModule module{machine, core};

  void SetSetup(std::vector<uint8_t> bytes, uint32_t attributes = 7) {
    variables.Set(u"Setup", gSetupVariableGuid, attributes, std::move(bytes));
  }
  void SetSuperIoOption(uint8_t option) {
    std::vector<uint8_t> setup(SETUP_CONFIG_SIZE, 0);
    setup[SETUP_SUPER_IO_OPTION] = option;
    SetSetup(setup);
  }
  // Port accesses one by one (a repeated one as often as it was made).
  std::vector<sim::TraceEntry> IoAccesses() const {
    std::vector<sim::TraceEntry> out;
    for (auto e : machine.trace)
      if (e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite)
        for (uint64_t n = e.count; n > 0; n--) {
          e.count = 1;
          out.push_back(e);
        }
    return out;
  }
};
