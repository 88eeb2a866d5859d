// The PEI phase of a simulated boot in this process, whatever the modules:
// the PEI core dispatches BoardInitPei, then another PEI module locates
// BOARD_INFO_PPI and calls both of its functions. simboot-pei runs it with the
// host build (a 32-bit process), the image back-end with BoardInitPei.efi.
#pragma once
#include "sim/board/board.h"
#include "sim/board/exchange.h"
#include "sim/board/modules.h"

namespace boot {

// The modules come from load, for the phase's machine and core. A module
// that cannot be loaded, and module code that cannot run to its end, is
// listed in the result's errors; the result holds what the phase did until
// then.
PeiResult RunPeiPhase(const Board &board, const ModulesLoader &load);

}  // namespace boot
