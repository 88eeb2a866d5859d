// Runs the boot program as an engineer does, for the tests of tests/boot: its
// exit status, standard output and standard error (tests/support/run_program.h).
#pragma once
#include <string>
#include <vector>

#include "host/build_paths.h"
#include "tests/support/run_program.h"

namespace simboot_test {

using Result = testsupport::ProgramRun;
using testsupport::ScratchDir;
using testsupport::Slurp;

// Runs simboot with args; with tmpdir, as its TMPDIR. With stopAfterMs, sends
// SIGTERM after that many milliseconds.
inline Result RunSimboot(const std::vector<std::string> &args, const std::string &tmpdir = "", int stopAfterMs = 0) {
  testsupport::RunOptions options;
  options.tmpdir = tmpdir;
  options.stopAfterMs = stopAfterMs;
  return testsupport::RunProgram(host::kSimboot, args, options);
}

}  // namespace simboot_test
