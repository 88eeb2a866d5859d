// A healthy board for DXE driver tests: a running PM timer, a variable store
// and a DXE core whose configuration table carries the HOB list. Each test is
// a fresh load of the driver, so the module-wide pointers start out NULL.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "board/guids.h"
#include "dxe/common/dxe_startup.h"
#include "sim/dxe_core.h"
#include "sim/machine.h"
#include "sim/pm_timer.h"
#include "sim/variable_store.h"
#include "tests/support/module_state.h"

class DxeBoard : public ::testing::Test {
 protected:
  sim::Machine machine;
  sim::PmTimer &timer = machine.Add<sim::PmTimer>(machine);
  sim::VariableStore variables;
  sim::DxeCore core{machine, variables};

  DxeBoard() { ForgetModuleState(); }

  // Low 24 bits of every PM timer reading, in order.
  std::vector<uint32_t> TimerCounts() const {
    std::vector<uint32_t> out;
    for (auto &e : machine.trace.Accesses(sim::TraceKind::IoRead, PM_TIMER_PORT, PM_TIMER_PORT))
      out.push_back((uint32_t)e.value & 0xFFFFFF);
    return out;
  }
  size_t LastTimerRead() const {
    size_t last = machine.trace.size();
    for (size_t i = 0; i < machine.trace.size(); i++)
      if (machine.trace[i].kind == sim::TraceKind::IoRead) last = i;
    return last;
  }
  size_t FirstCall(const std::string &name) const {
    return machine.trace.FirstIndex([&](const sim::TraceEntry &e) {
      return e.kind == sim::TraceKind::Call && e.name == name;
    });
  }
};
