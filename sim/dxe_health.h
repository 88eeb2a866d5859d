// The health of a DXE phase, judged one way by everything that runs one: what
// the simulated core, the producers and the devices counted, against what
// the caller expects to be left. simboot reports each finding as a failure,
// the fault sweeps fail the run with it, the fuzz targets stop on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxe_core.h"

namespace sim {

struct DxeHealth {
  unsigned callbacksIntoUnloadedImages = 0;
  unsigned unexpectedCalls = 0;           // of the core's services and the producers' members
  unsigned lanReadsWithoutDecoding = 0;   // controllers read while their memory decoding was off
  unsigned badFrees = 0;                  // frees of memory the pool never handed out, or twice
  uint64_t outstandingPool = 0;           // pool blocks not freed
  uint64_t unmappedAccesses = 0;          // to addresses no device answers
  size_t openEvents = 0;
  bool interruptsEnabled = true;          // when the phase ended
  unsigned startsChangingInterrupts = 0;  // driver starts across which the interrupt flag changed
  // Writes module code made into the core's tables (a host build's: an
  // image's are refused), and the fields of the system and services tables
  // that differ from what the core wrote there (DxeCore::DamagedTables).
  uint64_t tableWrites = 0;
  std::vector<std::string> damagedTables;

  // The core's counts; the producers', devices' and machine's are the caller's to add.
  static DxeHealth Of(const DxeCore &core);
};

// What the caller expects the phase to leave; what is nullopt or false is not judged.
struct DxeExpected {
  std::optional<uint64_t> pool = 0;      // blocks left
  std::optional<size_t> openEvents;      // events left open
  std::optional<bool> interruptsEnabled;  // when the phase ended
  bool startsKeepInterrupts = false;     // no driver's start changes the interrupt flag
};

// One line for each thing that is wrong, in a fixed order; none when healthy.
std::vector<std::string> DxeHealthFindings(const DxeHealth &health, const DxeExpected &expected = {});

}  // namespace sim
