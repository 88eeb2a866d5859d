// simboot diff: the same boards booted with two builds of the modules (image
// directories, or the host builds) and their traces compared with the
// comparison the tests use (sim/board/trace_compare.h): for each board that
// differs, an aligned diff of each phase with context, the first difference
// with its origin on each side, and a summary over all boards.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/origin.h"
#include "tools/boot/options.h"

namespace boot {

// One side of the first difference of a phase: the line there and where it came from.
struct DiffEnd {
  size_t line = 0;  // in that side's comparable lines, from 0 (shown from 1)
  std::string entry;
  std::optional<sim::Origin> origin;  // with the images
  bool call = false;                  // a service call: its origin's line is the call's
  std::string context;                // the driver code running: a step of the phase or a notification
  bool beyond = false;                // the side ended before: entry and origin are empty
};

struct DiffLine {
  char op = ' ';                  // ' ' on both sides, '-' only in A, '+' only in B
  std::optional<size_t> a, b;     // its line on each side
  std::string entry;
};

struct DiffHunk {
  size_t a = 0, b = 0;  // first line on each side
  std::string context;  // the driver code running at its first difference
  std::vector<DiffLine> lines;
  size_t linesLeftOut = 0;  // of a long stretch, past what is shown
};

struct PhaseDiff {
  unsigned boot = 1;
  std::string phase;   // "pei", "dxe"
  size_t lines[2] = {0, 0};
  size_t changed = 0;  // lines only in A or only in B
  bool aligned = true; // false: too many changes to align; the lines after the first difference are cut short
  unsigned repeatedReads = 0;  // reads the image side repeated after flash dropped a write, left out
  DiffEnd first[2];
  std::vector<DiffHunk> hunks;
  size_t hunksLeftOut = 0;
};

struct BoardDiff {
  std::string name, file;
  std::vector<std::string> problems[2];  // what kept a side from booting the board, or went wrong in its boot
  bool bootedBoth = true;
  std::vector<PhaseDiff> phases;  // the phases that differ
  bool Differs() const { return !bootedBoth || !phases.empty(); }
};

struct DiffReport {
  std::string sides[2];  // what each side ran: "images in DIR: ...", "host build"
  std::vector<BoardDiff> boards;
  size_t Differing() const;
  // "no hardware-visible difference on 64 boards", "3 of 64 boards differ".
  std::string Summary() const;
};

// Checks the sides before anything boots: an image directory must hold the
// three images, each a PE image for its machine, with maps and debug twins
// (where there are) that are theirs.
// Throws BoardError naming the file (bad input).
void CheckDiffSide(const std::string &side);

// Boots every board on both sides and compares them. onBoard, when given, is
// called before each board with its number (from 1) and name. Throws
// RunError when a side cannot be set up at all (host builds not built).
DiffReport RunDiff(const DiffOptions &options, const std::function<void(size_t, const std::string &)> &onBoard = {});

std::string DiffText(const DiffReport &report);
nlohmann::json DiffJson(const DiffReport &report);

// The whole command: exit status as its help says.
int DiffMain(int argc, char **argv);

}  // namespace boot
