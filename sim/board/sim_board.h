// The simulated hardware of a described board: the same in the 32-bit PEI
// process and the 64-bit DXE process, so that replaying the PEI phase's
// accesses brings the DXE process's devices to the state PEI left.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ethernet.h"
#include "sim/machine.h"
#include "sim/pch.h"
#include "sim/pci.h"
#include "sim/pm_timer.h"
#include "sim/super_io.h"
#include "sim/pei_core.h"
#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"

namespace boot {

class SimBoard {
 public:
  explicit SimBoard(const Board &board);
  SimBoard(const SimBoard &) = delete;
  SimBoard &operator=(const SimBoard &) = delete;

  sim::Machine machine;
  sim::PciExpressWindow &pci;
  sim::SuperIo &superIo;
  sim::PmTimer &pmTimer;
  sim::Pch *pch = nullptr;
  std::vector<sim::EthernetController *> lan;

  // A register as a read would give it, the device untouched (Machine::Peek),
  // for before/after reports; kind IoRead or IoWrite for a port.
  uint64_t Peek(sim::TraceKind kind, uint64_t address, unsigned width);

 private:
  void BuildPch(const Board &b);
  void BuildRootPort(const Board &b);
  void BuildLan(const Board &b);
  void ApplyFaults(const DeviceFaults &f);
};

sim::PchPart PchPartFor(uint16_t lpcDeviceId);

// Readable name of a register address, e.g. "PCI 00:1C.6 +0x18".
std::string RegisterName(sim::TraceKind kind, uint64_t address);
// What a register of this board is, where known ("PEI strap pad DW0"), else "".
std::string RegisterMeaning(sim::TraceKind kind, uint64_t address, const Board &b);

// The variable store a boot of the board starts with: its Setup bytes, when it has them.
sim::VariableStore BoardVariables(const Board &board);

// Fills what the PEI phase left on the board and in the core, for either way
// of running the phase: the Super I/O registers the board describes, the GUID
// HOBs, the counts, and the trace (moved out of the machine).
void CollectPeiResult(PeiResult &r, const Board &board, SimBoard &hw, sim::PeiCore &core);

}  // namespace boot
