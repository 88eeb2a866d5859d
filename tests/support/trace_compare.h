// What the two back-ends (tests/support/boot_backends.h) did on one board, set
// side by side: traces are compared entry by entry, calls with their arguments
// and results; pointer arguments of calls are left out, since the two
// back-ends place everything at different addresses.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/board/backend.h"
#include "sim/board/board.h"

namespace boottest {

// Type, handle and strings of each record.
std::vector<std::string> SmbiosLines(const std::vector<boot::SmbiosRecord> &table);

enum class Phase { Pei, Dxe };

// One comparable entry, and where it came from: the guest instruction or call
// site (0 on a host build) and the driver code running then, as the trace's
// notes and notifications tell it.
struct Line {
  std::string text;
  uint64_t origin = 0;
  std::string context;
};

// The trace as lines: runs of one access from several places folded into one
// (a host build has no origins), flash-drop notes left out, pointer arguments
// masked, each call's result appended ("-> 0x..."; PEI statuses in the 32-bit
// form the module sees). functions names the notification functions
// (DxeRecord::functions), for the context.
std::vector<Line> ComparableLines(const std::vector<sim::TraceEntry> &trace, Phase phase,
                                  const std::map<uint64_t, std::pair<std::string, std::string>> &functions = {});
std::vector<std::string> Comparable(const std::vector<sim::TraceEntry> &trace, Phase phase);

// Where the first difference of two runs is, "" when there is none. The image
// run may repeat a read (same register, width and value as one it made before)
// where the host build read nothing, when allowRepeatedReads: what the image
// re-reads because flash dropped its cached copy. Those are counted in
// repeated and skipped.
struct Difference {
  std::string text;  // "" when the runs agree
  unsigned repeated = 0;
};
// origins: the image run's origin names (PeiResult::origins, DxeRecord::origins).
Difference FirstDifference(const std::vector<Line> &host, const std::vector<Line> &image,
                           const std::map<uint64_t, std::string> &origins, bool allowRepeatedReads);

// The same on bare lines.
std::string FirstDifference(const std::vector<std::string> &host, const std::vector<std::string> &image);
std::string FirstDifferenceAllowingRepeatedReads(const std::vector<std::string> &host,
                                                 const std::vector<std::string> &image, unsigned &repeated);

}  // namespace boottest
