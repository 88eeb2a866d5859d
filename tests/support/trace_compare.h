// What the two back-ends (tests/support/boot_backends.h) did on one board, set
// side by side: traces are compared entry by entry; pointer arguments of calls
// are left out, since the two back-ends place everything at different addresses.
#pragma once
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/board/backend.h"
#include "sim/board/board.h"
#include "tests/support/boot_backends.h"

namespace emutest {

// Type, handle and strings of each record.
std::vector<std::string> SmbiosLines(const std::vector<boot::SmbiosRecord> &table);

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

}  // namespace emutest
