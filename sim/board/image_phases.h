// Both phases of a simulated boot with the firmware images in place of their
// host builds: BoardInitPei executed in place from flash, the DXE drivers at
// bases of their own, all on the emulator back-end against the same simulated
// board, cores and producers as the host builds. Results take the host
// builds' forms, so that a report or a test treats both back-ends alike.
#pragma once
#include <string>

#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"

namespace boot {

struct PeiImageResult {
  PeiResult pei;
  unsigned flashWritesDropped = 0;
  bool imageUnchanged = false;
  uint64_t instructions = 0;
};
// BoardInitPei.efi from imageDir. Throws emu::LoadError or emu::GuestError.
PeiImageResult RunPeiImage(const Board &board, const std::string &imageDir);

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
