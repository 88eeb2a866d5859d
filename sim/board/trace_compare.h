// Two runs of one board set side by side: traces compared entry by entry,
// accesses by kind, width, address, value, repeat count and order, calls with
// their arguments and results. Pointer arguments of calls are left out: two
// runs place everything at different addresses. The comparison of the tests
// (a host build against an image, the whole-boot sweep) and of `simboot diff`
// (two builds of the modules).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/board/board.h"

namespace boot {

// Type, handle and strings of each record.
std::vector<std::string> SmbiosLines(const std::vector<SmbiosRecord> &table);

enum class TracePhase { Pei, Dxe };

// One comparable entry, and where it came from: the guest instruction or call
// site (none on a host build) and the driver code running then, as the
// trace's steps and notifications tell it.
struct TraceLine {
  std::string text;
  uint64_t origin = 0;              // the guest address
  std::optional<sim::Origin> from;  // where it lies, from the trace
  std::string context;
  bool read = false;  // a device read
  bool call = false;  // a call: its origin's line is the call's
};

// The trace as lines: runs of one access from several places folded into one
// (a host build has no origins), flash-drop notes left out, pointer arguments
// masked, each call's result appended ("-> 0x..."; PEI statuses in the 32-bit
// form the module sees), each line with its origin from the trace. functions
// names the notification functions (DxeRecord::functions), for the context.
std::vector<TraceLine> ComparableLines(const sim::Trace &trace, TracePhase phase,
                                       const std::map<uint64_t, std::pair<std::string, std::string>> &functions = {});

// The lines of `image` the comparison with `host` keeps, as indexes into
// image. With allowRepeatedReads, a read the image repeats (the text of an
// earlier line of its own) where the host build has something else is left
// out: what the image re-reads because flash dropped its cached copy. Those
// are counted in repeated.
std::vector<size_t> KeptLines(const std::vector<TraceLine> &host, const std::vector<TraceLine> &image,
                              bool allowRepeatedReads, unsigned &repeated);

// Where the first difference of two runs is, "" when there is none (the
// image's repeated reads left out as KeptLines says). A difference names the
// image line's origin.
struct Difference {
  std::string text;  // "" when the runs agree
  unsigned repeated = 0;
};
Difference FirstDifference(const std::vector<TraceLine> &host, const std::vector<TraceLine> &image,
                           bool allowRepeatedReads);

// Two line lists aligned by a shortest edit script: runs of lines both have
// (Same), lines only the first has (OnlyA) and only the second (OnlyB), in
// order; a and b are where each run starts in its list.
struct Edit {
  enum Kind { Same, OnlyA, OnlyB } kind;
  size_t a = 0, b = 0, count = 0;
};
// nullopt when the lists differ in more than maxChanges lines.
std::optional<std::vector<Edit>> Align(const std::vector<std::string> &a, const std::vector<std::string> &b,
                                       size_t maxChanges);

}  // namespace boot
