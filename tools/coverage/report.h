// The records of many runs laid over the decoded images: which blocks and
// branch directions ran, and the report's files.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_code.h"
#include "sim/emu/coverage_record.h"

namespace cov {

// A known reason why a block is never executed, from the reasons file:
// "IMAGE | FUNCTION+0xOFFSET | reason", or FUNCTION+* for all of a function;
// or why one direction of a branch never happens: "IMAGE | FUNCTION+0xOFFSET
// taken | reason" (or "falls through"), OFFSET the branch instruction's.
struct Reason {
  enum class Kind { Block, Taken, FallsThrough };
  Kind kind = Kind::Block;
  std::string image, function;
  bool anyOffset = false;
  uint32_t offset = 0;
  std::string text;
  int line = 0;
  bool used = false;
};
// Throws InputError "PATH: line N: what".
std::vector<Reason> ParseReasons(const std::string &text, const std::string &path);

struct FunctionCoverage {
  std::vector<uint64_t> blockCounts;                    // per Function::blocks
  std::vector<std::pair<uint64_t, uint64_t>> branches;  // (taken, not taken) per Function::branches
};

struct ImageCoverage {
  ImageCode code;
  std::vector<FunctionCoverage> functions;  // per code.functions
  // The translated blocks the records name: start RVA -> the longest block
  // that started there (a start at most once, so the image's size bounds it).
  std::map<uint32_t, uint32_t> executed;
  size_t records = 0;                       // records of this image file merged
  size_t otherBuilds = 0;                   // records of a file of the same name but other content, left out
  // Executed code the decoding did not find: blocks of a record that start
  // where no decoded instruction does, by RVA (one bit each), and how many.
  std::vector<bool> strayAt;
  size_t strays = 0;
};

// Merges every record of the image's file into the counts. A record of this
// file must describe it: its blocks and edges inside the image's code, its
// counts adding up to no more than 2^64-1 each; otherwise InputError
// "SOURCE: IMAGE: what", and the image's counts are left part-merged.
void Merge(ImageCoverage &image, const std::vector<emu::ImageRecord> &records, const std::string &source = "");

// The first `max` strays, by RVA: "IMAGE+0x...: (Function+0x...): what".
std::vector<std::string> Strays(const ImageCoverage &image, size_t max);

struct Goals {
  double blocks = 95, directions = 90;  // percent
};

struct Totals {
  size_t functions = 0, entered = 0, functionsExcluded = 0,  // never entered for a known reason
          blocks = 0, blocksRun = 0, excluded = 0, directions = 0, directionsRun = 0,
         directionsExcluded = 0;
  double BlockPercent() const;      // of the blocks not excluded by a reason
  double DirectionPercent() const;  // of the directions not excluded (by a reason, or their block's)
  bool Meets(const Goals &goals) const;
};
Totals TotalsOf(const ImageCoverage &image, const std::vector<Reason> &reasons);

// The reason for a block never executed, or "not reached by any test"; marks the reason used.
std::string ReasonFor(const ImageCoverage &image, size_t function, size_t block, std::vector<Reason> &reasons);
// The same for one direction of a branch that never happened: its own reason,
// else that of the block the branch ends, which then never ran.
std::string DirectionReasonFor(const ImageCoverage &image, size_t function, size_t branch, bool taken,
                               std::vector<Reason> &reasons);

// Why a function, block or direction never ran when a reason says so, else
// "" (it counts, and was missed). What the tracefiles leave out and the
// listing and source pages show beside the code.
std::string ExcludedFunction(const ImageCoverage &image, size_t function, std::vector<Reason> &reasons);
std::string ExcludedBlock(const ImageCoverage &image, size_t function, size_t block, std::vector<Reason> &reasons);
std::string ExcludedDirection(const ImageCoverage &image, size_t function, size_t branch, bool taken,
                              std::vector<Reason> &reasons);

// The report's texts. The listing is the "source" of the lcov tracefile: one
// line per instruction, so that genhtml shows function and offset per line;
// a block or direction left out by a reason carries it at the end of its
// lines and is left out of the tracefile, so that it shows as excluded.
std::string Table(const std::vector<ImageCoverage> &images, std::vector<Reason> &reasons, const Goals &goals);
std::string Unexecuted(const std::vector<ImageCoverage> &images, std::vector<Reason> &reasons);
std::string Listing(const ImageCoverage &image, std::vector<Reason> &reasons);
std::string Tracefile(const std::vector<ImageCoverage> &images, const std::vector<std::string> &listingPaths,
                      std::vector<Reason> &reasons);

}  // namespace cov
