// The DXE phase of one simulated boot, in this 64-bit process: a board brought
// to where the PEI phase left it, both DXE drivers loaded afresh from their
// shared objects, the platform's producers, a consumer of the LAN MAC protocol
// and the ready-to-boot signal. The boot program reports on it; the fault
// sweep arms faults before it runs and checks the outcome.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/dxe_core.h"
#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"

namespace boot {

// A DXE driver's host build, loaded as its own object so that its module-wide
// names stay its own. Each load starts with the image's initial data.
class LoadedModule {
 public:
  LoadedModule(const std::string &path, const char *entryName);
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  bool Contains(const void *address) const;
  // A symbol of the module (e.g. its protocol record), or nullptr.
  void *Symbol(const char *name) const;
  // True when the object is still in memory after every handle to it closed:
  // its data would carry over into the next load.
  static bool StillLoaded(const std::string &path);

  sim::DxeCore::ImageEntry entry = nullptr;

 private:
  void *handle_ = nullptr;
  void *base_ = nullptr;
};

// The name of the function at address (without its arguments), else the address.
std::string FunctionName(const void *address);

// Brings a fresh board to the state the PEI process left: the same writes and
// reads, in order. A read that answers differently is reported in failures.
void Replay(SimBoard &hw, const std::vector<sim::TraceEntry> &trace,
            std::vector<std::string> &failures);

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
};

// Brings the core and board of a DXE phase to where the PEI phase whose result
// is pei left them; the trace then starts empty.
void ContinueFromPei(SimBoard &hw, sim::DxeCore &core, const Board &board, const PeiResult &pei,
                     std::vector<std::string> &replayFailures);

// The phase's steps, whichever back-end runs the drivers' code: starts both
// drivers, installs the producers, reads the MAC addresses as another driver
// would and signals ready-to-boot. beforeStep sees each step's note first.
DxeOutcome RunDxeSteps(SimBoard &hw, sim::DxeCore &core, Producers &producers,
                       sim::DxeCore::ImageEntry boardInitDxe, sim::DxeCore::ImageEntry setupItemDxe,
                       const std::function<void(const char *step)> &beforeStep);

class DxePhase {
 public:
  // The board as it stands at the end of the PEI phase whose result is pei.
  // Variables persist in the caller's store.
  DxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
           const std::string &boardInitDxePath, const std::string &setupItemDxePath);

  // Called at each step, before it runs, with the step's note.
  std::function<void(const char *step)> beforeStep;

  // Starts both drivers, installs the producers, reads the MAC addresses as
  // another driver would and signals ready-to-boot.
  DxeOutcome Run();

  const Board board;
  // Modules outlive the core and producers that point into them; the board
  // outlives the core.
  LoadedModule boardInitDxe, setupItemDxe;
  std::vector<std::string> replayFailures;
  SimBoard hw;
  sim::DxeCore core;
  Producers producers;
};

}  // namespace boot
