// The module a fuzz target exercises, on the back-end the target is linked
// with (fuzz/CMakeLists.txt): its host build, linked in (modules_host.cpp),
// or its image on the emulator back-end (modules_image.cpp), whose blocks and
// compares go to libFuzzer as coverage. A harness is written once against
// boot::Modules and these few calls; which source a target links is the one
// switch between the two.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/board/modules.h"
#include "sim/machine.h"

namespace fuzzmod {

// Before the first input. On the image: libFuzzer's per-input leak check off
// unless asked for, the image and its map checked (a bad one ends the program
// with one line, exit status 2), the guest's compares handed to libFuzzer.
void Initialize(int *argc, char ***argv, boot::Module module);

// The guest's budgets for one call (images): what a healthy run stays far below.
struct Limits {
  uint64_t quiet, instructions;
};

// The module for one input's machine (and PEI core): made on the first call,
// for the whole run (the emulator, with its budgets lowered to `limits`, its
// fast-reset checkpoint taken and its blocks registered as coverage), and
// brought back to a fresh load on every call after, for a machine rebuilt in
// the same storage as the first. Ends the program with one line when the
// image cannot be loaded.
std::shared_ptr<boot::Modules> ForInput(sim::Machine &machine, sim::PeiCore *core, Limits limits);

// The input's run is over, before its machine and core go.
void EndInput();

// A broken invariant: on the image, with the last steps of the same input run
// again with tracing (rerun gives that run's trace), each with its origin;
// then the abort libFuzzer keeps the input for.
[[noreturn]] void Finding(const std::string &what, const std::function<const sim::Trace &()> &rerun);

}  // namespace fuzzmod
