// What the two back-ends (tests/support/boot_backends.h) did on one board, set
// side by side: traces are compared entry by entry, calls with their arguments
// and results; pointer arguments of calls are left out, since the two
// back-ends place everything at different addresses.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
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
// site (none on a host build) and the driver code running then, as the
// trace's steps and notifications tell it.
struct Line {
  std::string text;
  uint64_t origin = 0;              // the guest address
  std::optional<sim::Origin> from;  // where it lies, from the trace
  std::string context;
  bool read = false;  // a device read
};

// The trace as lines: runs of one access from several places folded into one
// (a host build has no origins), flash-drop notes left out, pointer arguments
// masked, each call's result appended ("-> 0x..."; PEI statuses in the 32-bit
// form the module sees), each line with its origin from the trace. functions
// names the notification functions (DxeRecord::functions), for the context.
std::vector<Line> ComparableLines(const sim::Trace &trace, Phase phase,
                                  const std::map<uint64_t, std::pair<std::string, std::string>> &functions = {});

// Where the first difference of two runs is, "" when there is none. The image
// run may repeat a read (same register, width and value as one it made before)
// where the host build read nothing, when allowRepeatedReads: what the image
// re-reads because flash dropped its cached copy. Those are counted in
// repeated and skipped.
struct Difference {
  std::string text;  // "" when the runs agree
  unsigned repeated = 0;
};
// A difference names the image line's origin.
Difference FirstDifference(const std::vector<Line> &host, const std::vector<Line> &image, bool allowRepeatedReads);

}  // namespace boottest
