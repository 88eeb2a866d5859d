// The boot program as its own process, timed from start to exit: alone, or
// serving `--gdb PHASE` on a pipe to the least a debugger does to let a boot
// run (the opening query, then continue, also after each image loaded),
// until the boot's exit status comes back. For the cost of a debugger that
// only lets the boot go.
#pragma once
#include <string>
#include <vector>

namespace bench {

// Wall seconds of `simboot ARGS` (its output discarded); with `gdbPhase`,
// of `simboot --gdb PHASE ARGS` under that client. Throws std::runtime_error
// when simboot cannot be run or its protocol goes wrong.
double SimbootSeconds(const std::vector<std::string> &args, const std::string &gdbPhase = "");

}  // namespace bench
