// The DXE phase of one simulated boot, in this 64-bit process: a board brought
// to where the PEI phase left it, both DXE drivers loaded afresh (their host
// builds' shared objects, or their images on the emulator back-end), the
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

// The two DXE drivers as the phase starts them, however they are loaded.
enum class DxeDriver { BoardInitDxe, SetupItemDxe };
class DxeDrivers {
 public:
  virtual ~DxeDrivers() = default;
  // The driver's entry point as the core starts it; null when it could not be
  // loaded (LoadError() says why).
  virtual sim::DxeCore::ImageEntry Entry(DxeDriver driver) const = 0;
  virtual std::string LoadError(DxeDriver) const { return {}; }
  // "BoardInitDxe", "SetupItemDxe", or "?" for an address in neither.
  virtual std::string ModuleOf(uint64_t address) const = 0;
  // The function at address, without arguments or offset; else the address.
  virtual std::string FunctionAt(uint64_t address) const = 0;
  // Image, offset and function of a guest address, for the trace; "" for host code.
  virtual std::string Where(uint64_t) const { return {}; }
  // A symbol of the driver (e.g. its protocol record) as this process sees it, or null.
  virtual void *Symbol(DxeDriver, const char *) const { return nullptr; }
};

// The host builds' shared objects.
class HostDxeDrivers : public DxeDrivers {
 public:
  HostDxeDrivers(const std::string &boardInitDxePath, const std::string &setupItemDxePath)
      : boardInitDxe(boardInitDxePath, "BoardInitDxeEntry"), setupItemDxe(setupItemDxePath, "SetupItemDxeEntry") {}
  sim::DxeCore::ImageEntry Entry(DxeDriver d) const override { return Module(d).entry; }
  std::string ModuleOf(uint64_t address) const override;
  std::string FunctionAt(uint64_t address) const override;
  void *Symbol(DxeDriver d, const char *name) const override { return Module(d).Symbol(name); }

  LoadedModule boardInitDxe, setupItemDxe;

 private:
  const LoadedModule &Module(DxeDriver d) const { return d == DxeDriver::BoardInitDxe ? boardInitDxe : setupItemDxe; }
};

// Loads the drivers for the phase's machine.
using DxeDriverLoader = std::function<std::unique_ptr<DxeDrivers>(sim::Machine &)>;

// Brings a fresh board to the state the PEI process left: the same writes and
// reads, in order. A read that answers differently is reported in failures.
// afterEntry, when given, is called with each entry's index once the board
// has seen all of that entry's accesses.
void Replay(SimBoard &hw, const std::vector<sim::TraceEntry> &trace,
            std::vector<std::string> &failures,
            const std::function<void(size_t entry)> &afterEntry = nullptr);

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
  // The board as it stands at the end of the PEI phase whose result is pei.
  // Variables persist in the caller's store.
  DxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
           const DxeDriverLoader &loadDrivers);
  // The host builds' shared objects.
  DxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
           const std::string &boardInitDxePath, const std::string &setupItemDxePath);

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
  std::unique_ptr<DxeDrivers> drivers;
  sim::DxeCore core;
  Producers producers;

 private:
  void Step(const char *note);
  EFI_STATUS Start(DxeDriver driver, const char *name, DxeOutcome &out);
};

}  // namespace boot
