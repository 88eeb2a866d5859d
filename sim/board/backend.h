// How the two phases of a simulated boot are run: the host back-end runs
// BoardInitPei's host build in a 32-bit process under the user-mode emulator
// and loads the DXE drivers' host builds as shared objects; the image back-end
// runs the three firmware images on the emulator back-end. Both run the same
// DXE phase (dxe_phase.h) and give results of the same form, so the boot
// program, the whole-boot fault sweep and the tests read both alike.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"

namespace boot {

// A device write, to memory or a port.
inline bool IsWrite(const sim::TraceEntry &e) {
  return e.kind == sim::TraceKind::MmioWrite || e.kind == sim::TraceKind::IoWrite;
}

// What the PEI phase of one boot left: the result a report reads, and what
// only the back-end can tell about itself.
struct PeiRun {
  PeiResult result;
  bool imageUnchanged = true;  // BoardInitPei's image came through flash as loaded (host build: no image)
  uint64_t instructions = 0;   // guest instructions BoardInitPei executed (host build: 0)
};

// What the DXE phase of one boot left, recorded while its machine, core and
// drivers still existed.
struct DxeRecord {
  DxeOutcome outcome;
  sim::Trace trace;
  std::vector<std::string> replayFailures;  // the board handed over from PEI differed
  // Value after the phase of every register the phase wrote: (kind, address, width) -> value.
  std::map<std::tuple<sim::TraceKind, uint64_t, unsigned>, uint64_t> registersAfter;
  // Functions that events were created for: address -> (function name, module name).
  std::map<uint64_t, std::pair<std::string, std::string>> functions;
  std::vector<SmbiosRecord> smbiosAfter;
  std::vector<SmbiosRecord> smbiosDeleted;  // as the producer recorded them, in order
  std::vector<sim::SmbiosTable::Miss> smbiosMisses;  // look-ups the table had no record for
  std::optional<std::vector<uint8_t>> flagsAfter;
  std::vector<std::pair<std::string, uint64_t>> setupItems;
  sim::DxeHealth health;
  uint64_t pauses = 0;
  std::vector<std::string> errors;           // drivers not loaded, module code that did not finish
  std::map<uint64_t, std::string> origins;  // image, offset and function of guest addresses
};

// Runs a DXE phase that is set up and not yet run, and records it. The trace
// is the machine's: whole, unless the caller turned tracing off.
DxeRecord RecordDxePhase(DxePhase &phase);

class BootBackend {
 public:
  virtual ~BootBackend() = default;
  // Runs the PEI phase on the board; throws RunError.
  virtual PeiRun RunPei(const Board &board) = 0;
  // The DXE phase on the board as pei left it, its drivers loaded and nothing
  // run yet, for a caller that arms faults or inspects it before and after
  // DxePhase::Run. Variables persist in the caller's store. Throws RunError.
  virtual std::unique_ptr<DxePhase> NewDxePhase(const Board &board, const PeiResult &pei,
                                                sim::VariableStore &variables) = 0;
  // Runs the DXE phase and records it; throws RunError.
  virtual DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables);
  // What runs, for the report: "host build", or the image files and their sizes.
  virtual std::string Describe() const = 0;
  // True when the PEI phase runs from flash (its dropped writes are reported).
  virtual bool RunsFromFlash() const { return false; }
};

// The host builds of the three modules.
class HostBackend : public BootBackend {
 public:
  struct Paths {
    std::string qemu;          // user-mode emulator for the 32-bit PEI process
    std::string peiProgram;    // simboot-pei
    std::string boardInitDxe;  // BoardInitDxe shared object
    std::string setupItemDxe;  // SetupItemDxe shared object
  };
  // Throws RunError when a host build is not built yet or the emulator is missing.
  explicit HostBackend(Paths paths);
  PeiRun RunPei(const Board &board) override;
  std::unique_ptr<DxePhase> NewDxePhase(const Board &board, const PeiResult &pei,
                                        sim::VariableStore &variables) override;
  DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) override;
  std::string Describe() const override { return "host build"; }

 private:
  Paths paths_;
};

// The firmware images BoardInitPei.efi, BoardInitDxe.efi and SetupItemDxe.efi
// of one directory, with their linker maps (sim/emu).
class ImageBackend : public BootBackend {
 public:
  explicit ImageBackend(std::string imageDir) : dir_(std::move(imageDir)) {}
  PeiRun RunPei(const Board &board) override;
  std::unique_ptr<DxePhase> NewDxePhase(const Board &board, const PeiResult &pei,
                                        sim::VariableStore &variables) override;
  DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) override;
  std::string Describe() const override;
  bool RunsFromFlash() const override { return true; }

 private:
  std::string dir_;
};

}  // namespace boot
