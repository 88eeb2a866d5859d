// What a host build's module code reads of the cores' tables, seen as the
// emulator sees an image's reads (sim/emu/guest_memory.h): while module code
// called through sim::CallModule runs, the pages of the blocks marked traced
// in core memory (the system table, the configuration table, the HOB lists)
// cannot be touched. An access faults; the fault handler lets that one
// instruction through (the trap flag) and, unless the simulator itself made
// the access (inside a service, SimulatorScope), records it in the machine's
// trace: reads as table reads with the instruction's width and the value
// read, writes counted (Machine::tableWrites), since a module may not write
// there. x86-64 Linux only; elsewhere the scopes do nothing.
#pragma once

namespace sim {

class Machine;

// Module code runs for `machine` until the scope ends; nested scopes nest.
class ModuleScope {
 public:
  explicit ModuleScope(Machine &machine);
  ~ModuleScope();
  ModuleScope(const ModuleScope &) = delete;
  ModuleScope &operator=(const ModuleScope &) = delete;

 private:
  Machine *previousMachine_;
  bool previousInModule_;
};

// The simulator runs (a service's body) until the scope ends, even inside a
// ModuleScope: what it touches is its own business.
class SimulatorScope {
 public:
  SimulatorScope();
  ~SimulatorScope();
  SimulatorScope(const SimulatorScope &) = delete;
  SimulatorScope &operator=(const SimulatorScope &) = delete;

 private:
  bool previousInModule_;
};

}  // namespace sim
