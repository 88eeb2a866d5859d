/*
 * Lays the emulator's execution records over the decoded code of each image and renders the result
 * as a table, lists, an annotated listing and an lcov tracefile. Merge has to come first: it sizes
 * the counters, which the report functions then index in step with ImageCode's functions, blocks
 * and branches. ParseReasons supplies known reasons; the lookup functions match them to code that
 * never ran and set their used flags, and Unexecuted reports those left unset. Totals, listing and
 * tracefile decide exclusion through the same lookups.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "host/hex.h"

namespace cov {

using host::Hex;

namespace {

// Also the marker for "no reason found": the lookups return it and their callers compare against
// it, so a block left with this text is not excluded.
constexpr const char *kNotReached = "not reached by any test";
// Strays named in the table; more are counted.
constexpr size_t kStraysListed = 20;

std::string Trim(const std::string &s) {
  // The carriage return of a CRLF line is dropped at the end only. For a line that is just a
  // carriage return, a is 0 and b is npos, so the length wraps to 0 and the result is empty.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string Percent(size_t part, size_t all) {
  if (!all) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * (double)part / (double)all);
  return buf;
}

std::string Pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s;
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

// Where the listing puts each function and instruction (1-based lines).
struct ListingLayout {
  std::vector<size_t> functionLine;
  std::vector<std::vector<size_t>> instructionLine;
};

ListingLayout Layout(const ImageCode &code) {
  ListingLayout layout;
  size_t line = 3;  // two header lines
  for (auto &fn : code.functions) {
    line++;  // blank line before a function
    layout.functionLine.push_back(++line);
    std::vector<size_t> lines;
    for (size_t i = 0; i < fn.instructions.size(); i++) lines.push_back(++line);
    layout.instructionLine.push_back(std::move(lines));
  }
  return layout;
}

}  // namespace

std::vector<Reason> ParseReasons(const std::string &text, const std::string &path) {
  std::vector<Reason> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto fail = [&](const std::string &what) {
      throw InputError(path + ": line " + std::to_string(number) + ": " + what);
    };
    // Only the first two separators split the line, so the reason itself may contain one: "X.efi |
    // Foo+0x10 | a | b" gives the text "a | b".
    size_t a = t.find(" | "), b = a == std::string::npos ? a : t.find(" | ", a + 3);
    if (b == std::string::npos) fail("expected \"IMAGE | FUNCTION+0xOFFSET | reason\"");
    Reason r;
    r.image = Trim(t.substr(0, a));
    std::string where = Trim(t.substr(a + 3, b - a - 3));
    r.text = Trim(t.substr(b + 3));
    r.line = number;
    size_t plus = where.rfind('+');
    if (r.image.empty() || r.text.empty() || plus == std::string::npos || plus == 0)
      fail("expected \"IMAGE | FUNCTION+0xOFFSET | reason\"");
    // An ending turns a block reason into one for a branch direction: "Foo+0x10 taken" becomes
    // "Foo+0x10" of kind Taken. It has to be cut off before the offset is parsed, which accepts
    // nothing after the digits.
    for (auto [suffix, kind] : {std::pair{std::string(" taken"), Reason::Kind::Taken},
                               {std::string(" falls through"), Reason::Kind::FallsThrough}})
      if (where.size() > suffix.size() && where.compare(where.size() - suffix.size(), suffix.size(), suffix) == 0) {
        where = Trim(where.substr(0, where.size() - suffix.size()));
        r.kind = kind;
      }
    plus = where.rfind('+');
    if (plus == std::string::npos || plus == 0) fail("expected \"IMAGE | FUNCTION+0xOFFSET | reason\"");
    // The last plus sign separates the offset, so a name that contains one survives:
    // "operator++0x10" gives "operator+" and "0x10".
    r.function = where.substr(0, plus);
    std::string offset = where.substr(plus + 1);
    if (offset == "*" && r.kind != Reason::Kind::Block) fail("a direction needs its branch's offset, not *");
    if (offset == "*") {
      r.anyOffset = true;
    } else {
      char *end = nullptr;
      // end stays null without the 0x prefix, so "10" is refused; "0x12g" leaves *end at the stray
      // letter, and a bare "0x" falls to the length test.
      unsigned long v = offset.rfind("0x", 0) == 0 ? std::strtoul(offset.c_str() + 2, &end, 16) : 0;
      if (!end || *end || offset.size() < 3 || v > 0xFFFFFFFFul) fail("bad offset \"" + offset.substr(0, 20) + "\"");
      r.offset = (uint32_t)v;
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The code extent that holds [first, end) whole (a block of size 0 holds its first byte).
bool InCode(const ImageCode &code, uint64_t first, uint64_t end) {
  end = std::max(end, first + 1);
  for (auto &[a, b] : code.code)
    if (first >= a && end <= b) return true;
  return false;
}

// Where a block ended: the end of an extent counts (the last instruction's end).
bool EndsInCode(const ImageCode &code, uint64_t end) {
  // For an extent [0x1000, 0x1400), an end of 0x1400 belongs to it and 0x1000 does not, the
  // reverse of InCode's rule for starts.
  for (auto &[a, b] : code.code)
    if (end > a && end <= b) return true;
  return false;
}

// Index 0 of strayAt stands for this address. The first extent serves as the lowest because
// ImageCode keeps them in order.
uint64_t RvaBase(const ImageCode &code) { return code.code.empty() ? 0 : code.code.front().first; }

}  // namespace

// Adds the records made from exactly this image to its counts. It may be called once per file, and
// with no records it only sizes the counters. A refused record throws when earlier ones may
// already have been added, so the counts are not to be reported after that.
void Merge(ImageCoverage &image, const std::vector<emu::ImageRecord> &records, const std::string &source) {
  const ImageCode &code = image.code;
  if (image.functions.size() != code.functions.size()) {
    image.functions.clear();
    for (auto &fn : code.functions)
      image.functions.push_back(
          {std::vector<uint64_t>(fn.blocks.size()), std::vector<std::pair<uint64_t, uint64_t>>(fn.branches.size())});
  }
  // One flag per byte from the first extent's start to the last one's end, gaps included, so that
  // any address InCode accepts has an index.
  if (image.strayAt.empty() && !code.code.empty()) image.strayAt.assign(code.code.back().second - RvaBase(code), false);
  // Every block start and instruction start, and the branches by their end.
  struct BlockRef {
    size_t function, block;
  };
  std::map<uint32_t, BlockRef> blockAt;
  std::map<uint32_t, bool> instructionAt;
  // Keyed by the branch's end, because an edge record names where the source block ended, not
  // where its last instruction began.
  std::map<uint32_t, std::pair<size_t, size_t>> branchEndingAt;
  for (size_t f = 0; f < code.functions.size(); f++) {
    auto &fn = code.functions[f];
    for (size_t b = 0; b < fn.blocks.size(); b++) blockAt[fn.blocks[b].start] = {f, b};
    for (auto &ins : fn.instructions) instructionAt[ins.rva] = true;
    for (size_t i = 0; i < fn.branches.size(); i++) branchEndingAt[fn.branches[i].fallThrough] = {f, i};
  }
  auto refuse = [&](const std::string &what) {
    throw InputError((source.empty() ? std::string() : source + ": ") + code.name + ": " + what);
  };
  auto add = [&](uint64_t &total, uint64_t count, const std::string &what) {
    if (__builtin_add_overflow(total, count, &total)) refuse("the counts of " + what + " add up past 2^64-1");
  };
  for (auto &rec : records) {
    if (rec.name != code.name) continue;
    // The name matches but the size or hash does not: the addresses of such a record would fall on
    // different code, so it is counted apart and left out.
    if (rec.fileSize != code.fileSize || rec.fileHash != code.fileHash) {
      image.otherBuilds++;
      continue;
    }
    image.records++;
    for (auto &[tb, count] : rec.blocks) {
      auto [rva, size] = tb;
      const std::string what = "the block at " + Hex(rva) + " (" + std::to_string(size) + " bytes)";
      if (!InCode(code, rva, uint64_t(rva) + size)) refuse(what + " lies outside the image's code");
      uint32_t &longest = image.executed[rva];
      longest = std::max(longest, size);
      // Each stray address is flagged and counted once, however many records start there. InCode
      // has passed by now, so the index is in range.
      if (!instructionAt.count(rva) && !image.strayAt[rva - RvaBase(code)]) {
        image.strayAt[rva - RvaBase(code)] = true;
        image.strays++;
      }
      // A recorded run counts for each decoded block that starts inside it. One at 0x100 of 0x20
      // bytes adds to blocks at 0x100 and 0x110, but not to one begun at 0xF0, whose count comes
      // from runs that cover its start. Size 0 is treated as one byte, and the 64-bit sum cannot
      // wrap.
      for (auto it = blockAt.lower_bound(rva); it != blockAt.end() && it->first < (uint64_t)rva + std::max(size, 1u);
           ++it)
        add(image.functions[it->second.function].blockCounts[it->second.block], count, what);
    }
    for (auto &[edge, count] : rec.edges) {
      const std::string what = "the edge from " + Hex(edge.first) + " to " + Hex(edge.second);
      if (!EndsInCode(code, edge.first) || !InCode(code, edge.second, edge.second))
        refuse(what + " leaves the image's code");
      // Edges that do not leave a conditional branch are ignored.
      auto it = branchEndingAt.find(edge.first);
      if (it == branchEndingAt.end()) continue;
      const Branch &br = code.functions[it->second.first].branches[it->second.second];
      auto &counts = image.functions[it->second.first].branches[it->second.second];
      // Two separate tests: for a branch whose target is the next instruction, the edge counts in
      // both directions, as the record cannot tell them apart.
      if (edge.second == br.target) add(counts.first, count, what);
      if (edge.second == br.fallThrough) add(counts.second, count, what);
    }
  }
}

std::vector<std::string> Strays(const ImageCoverage &image, size_t max) {
  std::vector<std::string> out;
  const uint64_t base = RvaBase(image.code);
  for (size_t i = 0; i < image.strayAt.size() && out.size() < max; i++)
    if (image.strayAt[i]) {
      uint32_t rva = uint32_t(base + i);
      out.push_back(image.code.name + "+" + Hex(rva) + " (" + Describe(image.code, rva) +
                    "): executed, but the decoding found no instruction starting there");
    }
  return out;
}

// Blocks with a known reason leave the denominator: of 10 blocks with 2 excluded, 6 run give 6 / 8
// = 75%. TotalsOf excludes only blocks that never ran, so the result stays within 100; nothing
// left to count gives 100.
double Totals::BlockPercent() const {
  size_t counted = blocks - excluded;
  return counted ? 100.0 * (double)blocksRun / (double)counted : 100.0;
}

double Totals::DirectionPercent() const {
  size_t counted = directions - directionsExcluded;
  return counted ? 100.0 * (double)directionsRun / (double)counted : 100.0;
}

// Every function must be entered or excluded, whatever the percentages say.
bool Totals::Meets(const Goals &goals) const {
  return entered + functionsExcluded == functions && BlockPercent() >= goals.blocks && DirectionPercent() >= goals.directions;
}

// The first matching reason in file order wins, so a "*" line placed before an exact offset hides
// it, and this lookup does not mark the hidden one as used.
std::string ReasonFor(const ImageCoverage &image, size_t function, size_t block, std::vector<Reason> &reasons) {
  const Function &fn = image.code.functions[function];
  uint32_t offset = fn.blocks[block].start - fn.rva;
  for (auto &r : reasons)
    if (r.kind == Reason::Kind::Block && r.image == image.code.name && r.function == fn.name &&
        (r.anyOffset || r.offset == offset)) {
      r.used = true;
      return r.text;
    }
  return kNotReached;
}

// A reason for the direction itself goes first. Failing that, a branch whose block never ran
// inherits the block's reason, with a prefix that says so; a branch whose block did run gets no
// such fallback.
std::string DirectionReasonFor(const ImageCoverage &image, size_t function, size_t branch, bool taken,
                               std::vector<Reason> &reasons) {
  const Function &fn = image.code.functions[function];
  uint32_t offset = fn.branches[branch].site - fn.rva;
  const Reason::Kind kind = taken ? Reason::Kind::Taken : Reason::Kind::FallsThrough;
  for (auto &r : reasons)
    if (r.kind == kind && r.image == image.code.name && r.function == fn.name && r.offset == offset) {
      r.used = true;
      return r.text;
    }
  for (size_t b = 0; b < fn.blocks.size(); b++)
    if (fn.blocks[b].branch == (int)branch && !image.functions[function].blockCounts[b]) {
      std::string why = ReasonFor(image, function, b, reasons);
      return why == kNotReached ? why : "its block never runs: " + why;
    }
  return kNotReached;
}

// The entry block is block 0, since blocks are sorted and no decoded address lies below the
// function's start. Its reason speaks for the whole function; an empty result means entered or not
// excluded.
std::string ExcludedFunction(const ImageCoverage &image, size_t function, std::vector<Reason> &reasons) {
  auto &counts = image.functions[function].blockCounts;
  if (counts.empty() || counts[0]) return "";
  std::string why = ReasonFor(image, function, 0, reasons);
  return why == kNotReached ? "" : why;
}

std::string ExcludedBlock(const ImageCoverage &image, size_t function, size_t block, std::vector<Reason> &reasons) {
  // Code that ran is not excluded even if a reason names it. The lookup is skipped, so that reason
  // stays unmarked and can show up as stale.
  if (image.functions[function].blockCounts[block]) return "";
  std::string why = ReasonFor(image, function, block, reasons);
  return why == kNotReached ? "" : why;
}

std::string ExcludedDirection(const ImageCoverage &image, size_t function, size_t branch, bool taken,
                              std::vector<Reason> &reasons) {
  auto [takenCount, notTakenCount] = image.functions[function].branches[branch];
  if (taken ? takenCount : notTakenCount) return "";
  std::string why = DirectionReasonFor(image, function, branch, taken, reasons);
  return why == kNotReached ? "" : why;
}

Totals TotalsOf(const ImageCoverage &image, const std::vector<Reason> &reasons) {
  Totals t;
  // The lookups set the used flag, so they work on a copy; totals can then be taken at any point
  // without hiding stale reasons.
  std::vector<Reason> scratch = reasons;
  for (size_t f = 0; f < image.code.functions.size(); f++) {
    auto &fn = image.code.functions[f];
    auto &fc = image.functions[f];
    t.functions++;
    if (!fc.blockCounts.empty() && fc.blockCounts[0])
      t.entered++;
    else if (!fn.blocks.empty() && ReasonFor(image, f, 0, scratch) != kNotReached)
      t.functionsExcluded++;
    for (size_t b = 0; b < fn.blocks.size(); b++) {
      t.blocks++;
      if (fc.blockCounts[b])
        t.blocksRun++;
      else if (ReasonFor(image, f, b, scratch) != kNotReached)
        t.excluded++;
    }
    for (size_t i = 0; i < fc.branches.size(); i++) {
      auto [taken, notTaken] = fc.branches[i];
      t.directions += 2;
      t.directionsRun += (taken != 0) + (notTaken != 0);
      if (!taken && DirectionReasonFor(image, f, i, true, scratch) != kNotReached) t.directionsExcluded++;
      if (!notTaken && DirectionReasonFor(image, f, i, false, scratch) != kNotReached) t.directionsExcluded++;
    }
  }
  return t;
}

std::string Table(const std::vector<ImageCoverage> &images, std::vector<Reason> &reasons, const Goals &goals) {
  std::ostringstream out;
  Totals all;
  bool met = true;
  for (auto &image : images) {
    size_t width = 8;
    for (auto &fn : image.code.functions) width = std::max(width, fn.name.size());
    width = std::min<size_t>(width, 60);
    out << image.code.name << " (" << image.code.fileSize << " bytes, " << image.records << " records merged";
    if (image.otherBuilds) out << ", " << image.otherBuilds << " records of other builds left out";
    out << ")\n";
    out << "  " << Pad("function", width) << "  " << Pad("offset", 7) << "  " << Pad("blocks", 9, true) << "  "
        << Pad("", 6, true) << "  " << Pad("directions", 10, true) << "  " << Pad("", 6, true) << "\n";
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      auto &fn = image.code.functions[f];
      auto &fc = image.functions[f];
      size_t run = std::count_if(fc.blockCounts.begin(), fc.blockCounts.end(), [](uint64_t n) { return n != 0; });
      size_t dirs = 0;
      for (auto &[a, b] : fc.branches) dirs += (a != 0) + (b != 0);
      std::string name = fn.name.size() > width ? fn.name.substr(0, width - 3) + "..." : fn.name;
      out << "  " << Pad(name, width) << "  " << Pad(Hex(fn.rva), 7) << "  "
          << Pad(std::to_string(run) + "/" + std::to_string(fn.blocks.size()), 9, true) << "  "
          << Pad(Percent(run, fn.blocks.size()), 6, true) << "  "
          << Pad(std::to_string(dirs) + "/" + std::to_string(2 * fn.branches.size()), 10, true) << "  "
          << Pad(Percent(dirs, 2 * fn.branches.size()), 6, true) << (run ? "" : "  never entered") << "\n";
      for (auto &note : fn.notes) out << "    note: " << note << "\n";
    }
    Totals t = TotalsOf(image, reasons);
    char line[384];
    // Gives each share twice: of everything, and of what is left after the exclusions, which is
    // the figure the goals use.
    std::snprintf(line, sizeof line,
                  "  total: %zu/%zu functions entered, blocks %zu/%zu (%.1f%%; %zu never executed for a known "
                  "reason, %.1f%% of the rest), directions %zu/%zu (%.1f%%; %zu never happen for a known "
                  "reason, %.1f%% of the rest)\n",
                  t.entered, t.functions, t.blocksRun, t.blocks, t.blocks ? 100.0 * t.blocksRun / t.blocks : 100.0,
                  t.excluded, t.BlockPercent(), t.directionsRun, t.directions,
                  t.directions ? 100.0 * t.directionsRun / t.directions : 100.0, t.directionsExcluded,
                  t.DirectionPercent());
    out << line;
    for (auto &s : Strays(image, kStraysListed)) out << "  stray: " << s << "\n";
    if (image.strays > kStraysListed) out << "  and " << image.strays - kStraysListed << " strays more\n";
    out << "\n";
    // Met only if each image meets the goals on its own; the sums below cannot make up for a weak
    // one.
    met = met && t.Meets(goals);
    all.functions += t.functions;
    all.entered += t.entered;
    all.functionsExcluded += t.functionsExcluded;
    all.blocks += t.blocks;
    all.blocksRun += t.blocksRun;
    all.excluded += t.excluded;
    all.directions += t.directions;
    all.directionsRun += t.directionsRun;
    all.directionsExcluded += t.directionsExcluded;
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "all images: %zu/%zu functions entered, blocks %zu/%zu (%.1f%% of those not excluded), "
                "directions %zu/%zu (%.1f%% of those not excluded)\n"
                "goal for each image (every function entered but those left out for a known reason, %.0f%% of blocks, "
                "%.0f%% of directions, both of those not left out): %s\n",
                all.entered, all.functions, all.blocksRun, all.blocks, all.BlockPercent(), all.directionsRun,
                all.directions, all.DirectionPercent(), goals.blocks, goals.directions, met ? "met" : "not met");
  out << line;
  return out.str();
}

std::string Unexecuted(const std::vector<ImageCoverage> &images, std::vector<Reason> &reasons) {
  std::ostringstream out;
  out << "# Blocks never executed: image, function+offset, RVA, instructions, first instruction, reason.\n";
  for (auto &image : images)
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      auto &fn = image.code.functions[f];
      for (size_t b = 0; b < fn.blocks.size(); b++) {
        if (image.functions[f].blockCounts[b]) continue;
        auto &bl = fn.blocks[b];
        out << image.code.name << " | " << fn.name << "+" << Hex(bl.start - fn.rva) << " | " << Hex(bl.start) << " | "
            << bl.instructionCount << " | " << fn.instructions[bl.firstInstruction].text << " | "
            << ReasonFor(image, f, b, reasons) << "\n";
      }
    }
  out << "\n# Branch directions that never happened, of branches whose block ran: image, function+offset of "
         "the branch, direction, reason.\n";
  for (auto &image : images)
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      auto &fn = image.code.functions[f];
      for (size_t i = 0; i < fn.branches.size(); i++) {
        auto [taken, notTaken] = image.functions[f].branches[i];
        // A branch with no direction seen is passed over; a block that never ran already has its
        // line in the first part.
        if (!taken && !notTaken) continue;
        if (!taken || !notTaken)
          out << image.code.name << " | " << fn.name << "+" << Hex(fn.branches[i].site - fn.rva) << " | "
              << (taken ? "never falls through" : "never taken") << " | "
              << DirectionReasonFor(image, f, i, !taken, reasons) << "\n";
      }
    }
  // The lookups above set the flags this part relies on, so it has to come last.
  bool stale = false;
  for (auto &r : reasons)
    if (!r.used) {
      if (!stale) out << "\n# Reasons that match no block never executed (stale: the code or the tests changed).\n";
      stale = true;
      out << r.image << " | " << r.function << "+" << (r.anyOffset ? "*" : Hex(r.offset))
          << (r.kind == Reason::Kind::Taken ? " taken" : r.kind == Reason::Kind::FallsThrough ? " falls through" : "")
          << " | " << r.text << "\n";
    }
  return out.str();
}

std::string Listing(const ImageCoverage &image, std::vector<Reason> &reasons) {
  std::ostringstream out;
  out << "; " << image.code.name << ": " << (image.code.machine == 0x8664 ? "X64" : "IA32")
      << ", the functions of its linker map as decoded; one instruction a line\n";
  out << "; RVA      function+offset  instruction  (; excluded: why a reason leaves it out)\n";
  out << ";\n";
  for (size_t f = 0; f < image.code.functions.size(); f++) {
    auto &fn = image.code.functions[f];
    // Layout counts on this blank line and name line; a change to either must be made in both
    // places.
    out << "\n" << fn.name << ":  ; " << Hex(fn.rva) << ", " << fn.size << " bytes\n";
    std::vector<std::string> notes(fn.instructions.size());
    for (size_t b = 0; b < fn.blocks.size(); b++) {
      auto &bl = fn.blocks[b];
      std::string why = ExcludedBlock(image, f, b, reasons);
      // A block's reason stands on its first instruction, a direction's on the branch, which is
      // the block's last. Directions of an excluded block get no note of their own.
      if (!why.empty()) notes[bl.firstInstruction] = "excluded: " + why;
      if (bl.branch < 0 || !why.empty()) continue;
      std::string &note = notes[bl.firstInstruction + bl.instructionCount - 1];
      for (bool taken : {true, false}) {
        std::string direction = ExcludedDirection(image, f, size_t(bl.branch), taken, reasons);
        if (!direction.empty())
          note += (note.empty() ? "" : "; ") + std::string(taken ? "taken" : "falls through") + " excluded: " + direction;
      }
    }
    for (size_t i = 0; i < fn.instructions.size(); i++) {
      auto &ins = fn.instructions[i];
      char rva[16];
      std::snprintf(rva, sizeof rva, "%08x", ins.rva);
      out << "  " << rva << " +" << Pad(Hex(ins.rva - fn.rva).substr(2), 5) << "  " << ins.text;
      if (!notes[i].empty()) out << "  ; " << notes[i];
      out << "\n";
    }
  }
  return out.str();
}

// Writes one lcov record per listing, with instructions standing in for source lines. listingPaths
// must hold one path per image, in the same order. What a reason excludes is left out of both the
// found and the hit totals.
std::string Tracefile(const std::vector<ImageCoverage> &images, const std::vector<std::string> &listingPaths,
                      std::vector<Reason> &reasons) {
  std::ostringstream out;
  for (size_t i = 0; i < images.size(); i++) {
    auto &image = images[i];
    ListingLayout layout = Layout(image.code);
    out << "TN:\nSF:" << listingPaths[i] << "\n";
    size_t fnFound = 0, fnHit = 0;
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      if (!ExcludedFunction(image, f, reasons).empty()) continue;
      out << "FN:" << layout.functionLine[f] << "," << image.code.functions[f].name << "\n";
      uint64_t entries = image.functions[f].blockCounts.empty() ? 0 : image.functions[f].blockCounts[0];
      out << "FNDA:" << entries << "," << image.code.functions[f].name << "\n";
      fnFound++;
      fnHit += entries != 0;
    }
    out << "FNF:" << fnFound << "\nFNH:" << fnHit << "\n";
    size_t brf = 0, brh = 0, lf = 0, lh = 0;
    // DA lines follow the branch totals in the record but are produced in the same loop, so they
    // are held back here.
    std::ostringstream da;
    for (size_t f = 0; f < image.code.functions.size(); f++) {
      auto &fn = image.code.functions[f];
      auto &fc = image.functions[f];
      for (size_t b = 0; b < fn.blocks.size(); b++) {
        auto &bl = fn.blocks[b];
        if (!ExcludedBlock(image, f, b, reasons).empty()) continue;
        // The instructions of a block share its count: 4 instructions run 7 times give four DA
        // lines with 7 and add 4 to both LF and LH.
        for (size_t k = 0; k < bl.instructionCount; k++) {
          size_t line = layout.instructionLine[f][bl.firstInstruction + k];
          da << "DA:" << line << "," << fc.blockCounts[b] << "\n";
          lf++;
          lh += fc.blockCounts[b] != 0;
        }
        if (bl.branch < 0) continue;
        size_t line = layout.instructionLine[f][bl.firstInstruction + bl.instructionCount - 1];
        auto [taken, notTaken] = fc.branches[bl.branch];
        bool ran = fc.blockCounts[b] != 0;
        // Direction 0 is taken and 1 is fall-through. A dash tells lcov that the branch was never
        // reached, as opposed to 0 for a direction that did not happen though its block ran.
        for (int d = 0; d < 2; d++) {
          if (!ExcludedDirection(image, f, size_t(bl.branch), d == 0, reasons).empty()) continue;
          uint64_t n = d == 0 ? taken : notTaken;
          out << "BRDA:" << line << "," << b << "," << d << "," << (ran ? std::to_string(n) : "-") << "\n";
          brf++;
          brh += n != 0;
        }
      }
    }
    out << "BRF:" << brf << "\nBRH:" << brh << "\n" << da.str() << "LF:" << lf << "\nLH:" << lh << "\nend_of_record\n";
  }
  return out.str();
}

}  // namespace cov
