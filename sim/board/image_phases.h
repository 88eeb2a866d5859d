// Both phases of a simulated boot with the firmware images in place of their
// host builds, on the emulator back-end against the same simulated board,
// cores and producers: BoardInitPei executed in place from flash, and the DXE
// drivers at bases of their own, loaded into the same DxePhase the host
// builds run in. Results take the host builds' forms, so that a report or a
// test treats both back-ends alike.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"
#include "sim/emu/dxe_images.h"

namespace boot {

struct PeiImageResult {
  PeiResult pei;  // with flashWritesDropped, errors and origins filled
  bool imageUnchanged = false;
  uint64_t instructions = 0;
};
// BoardInitPei.efi from imageDir. An image that cannot be loaded or a guest
// that cannot run to its end is listed in pei.errors; the result holds what
// the phase did until then. A callBudget other than 0 lowers the emulator's
// budgets per call and per repeated access (emu::Cpu) to it.
PeiImageResult RunPeiImage(const Board &board, const std::string &imageDir, uint64_t callBudget = 0);

// BoardInitDxe.efi and SetupItemDxe.efi from imageDir, for DxePhase. An image
// that cannot be loaded leaves its driver without an entry point.
DxeDriverLoader ImageDriverLoader(const std::string &imageDir);

// The image, offset and function of each guest address in a trace's origins.
std::map<uint64_t, std::string> OriginsOf(const std::vector<sim::TraceEntry> &trace, const DxeDrivers &drivers);

}  // namespace boot
