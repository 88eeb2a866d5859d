// Both back-ends booting one board: the host builds as the boot program runs
// them, and the images on the emulator against the same simulated board and
// cores. Traces are compared entry by entry; pointer arguments of calls are
// left out, since the two back-ends place everything at different addresses.
#pragma once
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/variable_store.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/exchange.h"

namespace emutest {

struct PeiImageRun {
  boot::PeiResult result;
  unsigned flashWritesDropped = 0;
  bool imageUnchanged = false;
};
PeiImageRun RunPeiImage(const boot::Board &board);
boot::PeiResult RunPeiHostBuild(const boot::Board &board);

// What the DXE phase leaves that a report shows.
struct DxeRun {
  boot::DxeOutcome outcome;
  std::vector<sim::TraceEntry> trace;
  std::vector<std::string> smbios;  // type, handle and strings of each record
  std::optional<std::vector<uint8_t>> flags;
  std::vector<std::pair<std::string, uint64_t>> setupItems;
  std::vector<uint8_t> setupAfter;
  size_t outstandingPool = 0, openEvents = 0;
  unsigned unexpectedCalls = 0, unloadedCallbacks = 0, badFrees = 0;
  uint64_t unmappedAccesses = 0, pauses = 0;
  bool interruptsEnabled = false;
};
DxeRun RunDxeImages(const boot::Board &board, const boot::PeiResult &pei, sim::VariableStore &variables);
DxeRun RunDxeHostBuild(const boot::Board &board, const boot::PeiResult &pei, sim::VariableStore &variables);

enum class Phase { Pei, Dxe };
// The trace as lines, pointer arguments masked and flash-drop notes left out.
std::vector<std::string> Comparable(const std::vector<sim::TraceEntry> &trace, Phase phase);
// "" when equal, else where and how the two first differ.
std::string FirstDifference(const std::vector<std::string> &host, const std::vector<std::string> &image);
// The same, except that a read the image repeats (same register, width and
// value as one it made before) where the host build read nothing is skipped
// and counted: what the image re-reads because flash dropped its cached copy.
std::string FirstDifferenceAllowingRepeatedReads(const std::vector<std::string> &host,
                                                 const std::vector<std::string> &image, unsigned &repeated);

sim::VariableStore VariablesFor(const boot::Board &board);

}  // namespace emutest
