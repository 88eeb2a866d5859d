// Both phases of a simulated boot with the firmware images in place of their
// host builds: BoardInitPei executed in place from flash, the DXE drivers at
// bases of their own, all on the emulator back-end against the same simulated
// board, cores and producers as the host builds. Results take the host
// builds' forms, so that a report or a test treats both back-ends alike.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"
#include "sim/emu/dxe_images.h"

namespace boot {

struct PeiImageResult {
  PeiResult pei;
  unsigned flashWritesDropped = 0;
  bool imageUnchanged = false;
  uint64_t instructions = 0;
};
// BoardInitPei.efi from imageDir. Throws emu::LoadError or emu::GuestError.
PeiImageResult RunPeiImage(const Board &board, const std::string &imageDir);

// The DXE phase as DxePhase runs it, with BoardInitDxe.efi and SetupItemDxe.efi
// from imageDir at bases of their own. Throws emu::LoadError for an image that
// cannot run; Run() throws emu::GuestError for a driver that faults.
class DxeImagePhase {
 public:
  DxeImagePhase(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
                const std::string &imageDir);

  std::function<void(const char *step)> beforeStep;
  DxeOutcome Run();

  // The host view of a symbol of BoardInitDxe's image (from its linker map), or nullptr.
  const void *BoardInitDxeSymbol(const std::string &name) const;
  // The function an address of either image starts, as the map names it, else the address.
  std::string FunctionName(uint64_t address) const;

  const Board board;
  std::vector<std::string> replayFailures;
  // The board outlives the core; the images' runner goes before both.
  SimBoard hw;
  sim::DxeCore core;
  Producers producers;
  emu::DxeImages images;
  const emu::GuestImage &boardInitDxe, &setupItemDxe;
};

// The DXE phase as DxePhase::Run does it, with BoardInitDxe.efi and
// SetupItemDxe.efi from imageDir. `inspect` sees the phase's state before it ends.
struct DxeImageState {
  SimBoard &hw;
  sim::DxeCore &core;
  Producers &producers;
};
DxeOutcome RunDxeImages(const Board &board, const PeiResult &pei, sim::VariableStore &variables,
                        const std::string &imageDir,
                        const std::function<void(const DxeImageState &)> &inspect = {});

}  // namespace boot
