// Boots a described board one or more times and reads what happened, as two
// separate steps: BootRunner runs the boots and records what each produced
// (BootRecord); Analyse turns the records into the report. The Setup variable
// persists from one boot to the next; the hardware starts afresh each time.
//
// How a phase runs is the back-end's business (BootBackend): the host
// back-end runs BoardInitPei's host build in a 32-bit process under the
// user-mode emulator and loads the DXE drivers' host builds as shared objects;
// the image back-end runs the three firmware images on the emulator back-end.
// Both run the same DXE phase (sim/board/dxe_phase.h) and are read alike.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"
#include "tools/boot/report.h"

namespace boot {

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
  std::optional<std::vector<uint8_t>> flagsAfter;
  std::vector<std::pair<std::string, uint64_t>> setupItems;
  unsigned callbacksIntoUnloadedImages = 0, unexpectedCalls = 0, badFrees = 0;
  uint64_t outstandingPool = 0, unmappedAccesses = 0;
  bool interruptsEnabled = true;
  unsigned lanReadsWithoutDecoding = 0;
  std::vector<std::string> errors;           // drivers not loaded, module code that did not finish
  std::map<uint64_t, std::string> origins;  // image, offset and function of guest addresses
};

// How the two phases of a boot are run.
class BootBackend {
 public:
  virtual ~BootBackend() = default;
  // Runs the PEI phase on the board; throws RunError.
  virtual PeiResult RunPei(const Board &board) = 0;
  // Runs the DXE phase on the board as pei left it, with the Setup variable in
  // variables; throws RunError.
  virtual DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) = 0;
  // What runs, for the report: "host build", or the image files and their sizes.
  virtual std::string Describe() const = 0;
  // True when the PEI phase runs from flash (its dropped writes are reported).
  virtual bool RunsFromFlash() const { return false; }
};

// Runs the DXE phase with the drivers `load` provides and records it.
DxeRecord RecordDxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
                         const DxeDriverLoader &load);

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
  PeiResult RunPei(const Board &board) override;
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
  PeiResult RunPei(const Board &board) override;
  DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables) override;
  std::string Describe() const override;
  bool RunsFromFlash() const override { return true; }

 private:
  std::string dir_;
};

// Everything one boot produced.
struct BootRecord {
  unsigned index = 1;
  Board board;  // as this boot started: the Setup variable as the previous boot left it
  PeiResult pei;
  DxeRecord dxe;
  std::optional<sim::Variable> setupAfter;
  unsigned setupWrites = 0;
};

struct RunRecord {
  Board board;
  std::vector<BootRecord> boots;
  std::string ran;  // BootBackend::Describe
  bool fromFlash = false;
};

class BootRunner {
 public:
  BootRunner(const Board &board, BootBackend &backend);
  RunRecord Run();

 private:
  BootRecord RunOne(unsigned index);

  Board board_;
  BootBackend &backend_;
  sim::VariableStore variables_;
};

// Reads the records: what each phase changed, what the drivers did, what went wrong.
BootReport Analyse(const BootRecord &record);
RunReport Analyse(const RunRecord &run);

}  // namespace boot
