// How the two phases of a simulated boot are run, on the modules of one
// source (image_modules.h): the images, both phases in this process on the
// emulator back-end; or the host builds, the PEI phase in a 32-bit process
// under the user-mode emulator (BoardInitPei's host build is 32-bit) and the
// DXE phase here with the drivers' shared objects. Both run the same phases
// (pei_phase.h, dxe_phase.h) and give results of the same form, so the boot
// program, the whole-boot fault sweep, the tests and the benchmark read both
// alike.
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
#include "sim/board/image_modules.h"

namespace boot {

// What the DXE phase of one boot left, recorded while its machine, core and
// drivers still existed.
struct DxeRecord {
  DxeOutcome outcome;
  sim::Trace trace;  // with the origins of its entries
  std::vector<std::string> replayFailures;  // the board handed over from PEI differed
  // Value after the phase of every register the phase wrote: (kind, address, width) -> value.
  std::map<std::tuple<sim::TraceKind, uint64_t, unsigned>, uint64_t> registersAfter;
  // Functions that events were created for: address -> (function name, module name).
  std::map<uint64_t, std::pair<std::string, std::string>> functions;
  // Where each of them is defined: with the images and their twins only.
  std::map<uint64_t, sim::Origin::Source> functionDefinitions;
  std::vector<SmbiosRecord> smbiosAfter;
  std::vector<SmbiosRecord> smbiosDeleted;  // as the producer recorded them, in order
  std::optional<std::vector<uint8_t>> flagsAfter;
  std::vector<std::pair<std::string, uint64_t>> setupItems;
  sim::DxeHealth health;
  uint64_t pauses = 0;
  uint64_t instructions = 0;  // guest instructions the drivers executed (host builds: 0)
  std::vector<std::string> errors;  // drivers not loaded, module code that did not finish
};

// Runs a DXE phase that is set up and not yet run, and records it. The trace
// is the machine's: whole, unless the caller turned tracing off.
DxeRecord RecordDxePhase(DxePhase &phase);

// The host builds of this build tree (host/build_paths.h), for a program
// built with add_boot_program.
ModuleSource HostBuildsOfThisBuild();
// The images of a folder, named in a report as `shownAs`: by default the
// folder as given; "" names them the build's own.
ModuleSource ImagesIn(const std::string &imageDir);
ModuleSource ImagesIn(const std::string &imageDir, const std::string &shownAs);

class BootBackend {
 public:
  // Checks the source first: host builds that are not built yet, or no
  // emulator for the 32-bit process, are a RunError; a map beside an image
  // that is not its own is a host::FormatError.
  explicit BootBackend(ModuleSource source);
  // Runs the PEI phase on the board; throws RunError.
  PeiResult RunPei(const Board &board);
  // The DXE phase on the board as pei left it, its drivers loaded and nothing
  // run yet, for a caller that arms faults or inspects it before and after
  // DxePhase::Run. Variables persist in the caller's store. Throws RunError.
  std::unique_ptr<DxePhase> NewDxePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables);
  // Runs the DXE phase and records it; throws RunError.
  DxeRecord RunDxe(const Board &board, const PeiResult &pei, sim::VariableStore &variables);
  // What runs, for the report: "host build", or the image files and their sizes.
  std::string Describe() const;
  // True when the PEI phase runs from flash (its dropped writes are reported).
  bool RunsFromFlash() const { return source_.backend == Backend::Image; }
  const ModuleSource &source() const { return source_; }

 private:
  ModuleSource source_;
};

}  // namespace boot
