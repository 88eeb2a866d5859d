// The DXE phase of one simulated boot, in this 64-bit process: a board brought
// to where the PEI phase left it, both DXE drivers loaded afresh (Modules:
// their host builds' shared objects, or their images on the emulator), the
// platform's producers, a consumer of the LAN MAC protocol and the
// ready-to-boot signal. The boot program reports on it; the fault sweep arms
// faults before it runs and checks the outcome.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/dxe_health.h"
#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/board/modules.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"

namespace boot {

// Brings a fresh board to the state the PEI process left: the same writes and
// reads, in order. A read that answers differently is reported in failures.
// afterEntry, if given, sees the board after each entry (after every repeat of
// a folded run), with the entry's index.
void Replay(SimBoard &hw, const std::vector<sim::TraceEntry> &trace,
            std::vector<std::string> &failures, const std::function<void(size_t)> &afterEntry = {});

// Notes that mark the steps of the phase in the machine's trace.
inline constexpr const char *kStepStartBoardInitDxe = "DXE: start BoardInitDxe";
inline constexpr const char *kStepStartSetupItemDxe = "DXE: start SetupItemDxe";
inline constexpr const char *kStepLanConsumer = "DXE: consumer of ONBOARD_LAN_MAC_PROTOCOL";
inline constexpr const char *kStepReadyToBoot = "DXE: ready to boot";
inline constexpr const char *kStepEnd = "DXE: end";

struct DxeOutcome {
  EFI_STATUS boardInitDxeStatus = 0, setupItemDxeStatus = 0;
  // The interrupt flag before and after each driver's start.
  bool interruptsBeforeStart[2] = {false, false}, interruptsAfterStart[2] = {false, false};
  bool lanProtocolFound = false;
  EFI_STATUS lanStatus = 0;
  std::vector<uint8_t> lanBuffer1, lanList2;  // as the consumer's memory ended up
  // Drivers that could not be loaded and module code that could not run to its
  // end (emulator back-end), one line each; the phase went on past them.
  std::vector<std::string> errors;
};

class DxePhase {
 public:
  // The board as it stands at the end of the PEI phase whose result is pei,
  // with the DXE drivers that load makes for its machine. Variables persist
  // in the caller's store.
  DxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables, const ModulesLoader &load);

  // Called at each step, before it runs, with the step's note.
  std::function<void(const char *step)> beforeStep;

  // Starts both drivers, installs the producers, reads the MAC addresses as
  // another driver would and signals ready-to-boot.
  DxeOutcome Run();
  // What the run left that its health is judged by (sim/dxe_health.h).
  sim::DxeHealth Health(const DxeOutcome &outcome) const;

  const Board board;
  std::vector<std::string> replayFailures;
  // The board outlives the drivers (an emulator claims its machine's module
  // code); the drivers outlive the core and producers that point into them.
  SimBoard hw;
  std::shared_ptr<Modules> modules;
  sim::DxeCore core;
  Producers producers;

 private:
  void Step(const char *note);
  EFI_STATUS Start(Module driver, DxeOutcome &out);
};

}  // namespace boot
