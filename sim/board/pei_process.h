// The PEI phase of a simulated boot: simboot-pei, a 32-bit program, run under
// the user-mode emulator on a board description; its result comes back with
// every access and call it made.
#pragma once
#include <string>

#include "sim/board/board.h"
#include "sim/board/exchange.h"

namespace boot {

// Throws RunError when the process cannot be run or its result not read.
PeiResult RunPeiProcess(const Board &board, const std::string &qemu, const std::string &program);

}  // namespace boot
