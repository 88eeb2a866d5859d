/*
 * Boots the same boards with two sets of modules and reports where the hardware would see a
 * difference. DiffMain checks both sides and the output file first, RunDiff boots each board on
 * both backends, CompareBoard pairs the boots, and ComparePhase compares a phase's traces line by
 * line and cuts the differences into hunks. DiffText and DiffJson then render the same DiffReport.
 * Line indexes count from 0 inside and from 1 in both outputs. A phase can be compared on a
 * reduced list of lines, so kept indexes have to be mapped back to full ones before they are
 * reported.
 */
#include "tools/boot/diff.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "host/format_error.h"
#include "sim/board/backend.h"
#include "sim/board/trace_compare.h"
#include "sim/emu/guest_image.h"
#include "tools/boot/report.h"
#include "tools/boot/report_file.h"
#include "tools/boot/run.h"

namespace boot {

namespace {

using nlohmann::json;

// Beyond this many lines only in A or only in B a phase is not aligned: the
// search grows with their square, and such a diff says nothing line by line.
constexpr size_t kMaxAlignedChanges = 1000;
// What one phase shows at most: hunks, and lines of one unaligned stretch.
constexpr size_t kMaxHunks = 20;
// Applies to each side, so an unaligned phase takes up to 40 lines of A and 40 of B, besides the
// shared ones before them, before kMaxHunkLines cuts the hunk.
constexpr size_t kMaxUnalignedLines = 40;
constexpr size_t kMaxHunkLines = 80;

const char *const kSideNames[2] = {"A", "B"};

// A side is either the word for this build's host modules or a directory of images.
ModuleSource SourceOf(const std::string &side) {
  return side == kDiffHostBuild ? HostBuildsOfThisBuild() : ImagesIn(side);
}

DiffEnd EndAt(const std::vector<TraceLine> &lines, size_t at) {
  DiffEnd e;
  e.line = at;
  // An index at or past the end means that this side ran out first. The end is then marked beyond
  // but keeps its line number, so the output can say where the phase stopped.
  if (at >= lines.size()) {
    e.beyond = true;
    return e;
  }
  e.entry = lines[at].text;
  e.origin = lines[at].from;
  e.call = lines[at].call;
  e.context = lines[at].context;
  return e;
}

// Hunks of an alignment: each stretch of changes with `context` shared lines
// around it, stretches closer than twice that joined into one hunk.
std::vector<DiffHunk> Hunks(const std::vector<Edit> &edits, const std::vector<TraceLine> &a,
                            const std::vector<TraceLine> &b, const std::vector<size_t> &bLine, unsigned context) {
  // One entry per line, in order.
  std::vector<DiffLine> all;
  // e.a already indexes a, the kept A lines, but e.b counts kept B lines and needs bLine to reach
  // b. A '-' or ' ' line therefore holds a kept A index, which ComparePhase turns into a full one,
  // while the B index is final here.
  for (const Edit &e : edits)
    for (size_t i = 0; i < e.count; i++) {
      if (e.kind == Edit::Same) all.push_back({' ', e.a + i, bLine[e.b + i], a[e.a + i].text});
      else if (e.kind == Edit::OnlyA) all.push_back({'-', e.a + i, std::nullopt, a[e.a + i].text});
      else all.push_back({'+', std::nullopt, bLine[e.b + i], b[bLine[e.b + i]].text});
    }
  std::vector<DiffHunk> hunks;
  size_t i = 0;
  while (i < all.size()) {
    if (all[i].op == ' ') {
      i++;
      continue;
    }
    // i is on the first change of a new hunk; the test keeps i - context from wrapping below 0.
    size_t begin = i >= context ? i - context : 0, end = i;
    // Extend over changes and over shared runs short enough to join.
    while (end < all.size()) {
      if (all[end].op != ' ') {
        end++;
        continue;
      }
      size_t run = end;
      while (run < all.size() && all[run].op == ' ') run++;
      // With context 3 a shared run of 6 is joined, as its lines would all be shown anyway. A run
      // of 7 ends the hunk, leaving 3 lines after this one, 3 before the next and 1 not shown. A
      // run that reaches the end of the phase is not joined.
      if (run < all.size() && run - end <= 2 * (size_t)context) {
        end = run;
        continue;
      }
      end = std::min(all.size(), end + context);
      break;
    }
    DiffHunk h;
    for (size_t k = begin; k < end; k++) h.lines.push_back(all[k]);
    // Where the hunk starts on each side: its first line there, or where that side's next line is.
    auto firstOn = [&](bool onA) -> size_t {
      // The search goes past the hunk's end: a hunk of pure additions may hold no A line, and then
      // the next A line further on gives its position, or the size when there is none.
      for (size_t k = begin; k < all.size(); k++) {
        const auto &idx = onA ? all[k].a : all[k].b;
        if (idx) return *idx;
      }
      return onA ? a.size() : b.size();
    };
    h.a = firstOn(true);
    h.b = firstOn(false);
    // i has not moved, so this is the hunk's first change, which has an index on at least one
    // side.
    const DiffLine &changed = all[i];
    h.context = changed.a ? a[*changed.a].context : b[*changed.b].context;
    hunks.push_back(std::move(h));
    i = end;
  }
  return hunks;
}

// One phase of one boot on both sides; nothing when they agree.
std::optional<PhaseDiff> ComparePhase(unsigned boot, TracePhase phase, const std::vector<TraceLine> &a,
                                      const std::vector<TraceLine> &b, std::optional<size_t> imageSide,
                                      unsigned flashDrops, unsigned context) {
  PhaseDiff d;
  d.boot = boot;
  d.phase = phase == TracePhase::Pei ? "pei" : "dxe";
  d.lines[0] = a.size();
  d.lines[1] = b.size();
  // A host build against an image: the image's reads again after flash dropped
  // its cached copy pass, as in the tests, never more than the writes dropped.
  std::vector<size_t> keptA(a.size()), keptB(b.size());
  for (size_t i = 0; i < a.size(); i++) keptA[i] = i;
  for (size_t i = 0; i < b.size(); i++) keptB[i] = i;
  if (phase == TracePhase::Pei && imageSide) {
    const auto &host = *imageSide == 0 ? b : a, &image = *imageSide == 0 ? a : b;
    unsigned repeated = 0;
    std::vector<size_t> kept = KeptLines(host, image, true, repeated);
    // The allowance is all or nothing: with 3 dropped writes, 3 repeated reads are left out, but 4
    // leave the image's list whole, so that the repeats can show as differences.
    if (repeated <= flashDrops) {
      (*imageSide == 0 ? keptA : keptB) = kept;
      d.repeatedReads = repeated;
    }
  }
  std::vector<std::string> ta, tb;
  for (size_t i : keptA) ta.push_back(a[i].text);
  for (size_t i : keptB) tb.push_back(b[i].text);
  // Only the texts decide; origins and contexts may differ without making a difference.
  if (ta == tb) return std::nullopt;

  // The A side's kept lines as lines of their own, so that hunks index them directly.
  std::vector<TraceLine> aKept;
  for (size_t i : keptA) aKept.push_back(a[i]);
  std::optional<std::vector<Edit>> edits = Align(ta, tb, kMaxAlignedChanges);
  if (edits) {
    for (const Edit &e : *edits)
      if (e.kind != Edit::Same) d.changed += e.count;
    // The texts are known to differ here, so an edit that is not Same exists and the search cannot
    // stop at end().
    const Edit &first = *std::find_if(edits->begin(), edits->end(), [](const Edit &e) { return e.kind != Edit::Same; });
    d.first[0] = EndAt(a, first.a < keptA.size() ? keptA[first.a] : a.size());
    d.first[1] = EndAt(b, first.b < keptB.size() ? keptB[first.b] : b.size());
    d.hunks = Hunks(*edits, aKept, b, keptB, context);
    // Hunks worked on aKept, so its A indexes are turned into full ones here; its B indexes
    // already are.
    for (DiffHunk &h : d.hunks)
      for (DiffLine &l : h.lines)
        if (l.a) l.a = keptA[*l.a];
    for (DiffHunk &h : d.hunks) h.a = h.a < keptA.size() ? keptA[h.a] : a.size();
  } else {
    // Too far apart to align: the first difference, then each side's next lines.
    d.aligned = false;
    size_t k = 0;
    while (k < ta.size() && k < tb.size() && ta[k] == tb[k]) k++;
    // Without an alignment every line from the first difference on counts as changed, on both
    // sides: 5000 and 4800 lines that agree for the first 100 give 4900 + 4700 = 9600, an upper
    // bound.
    d.changed = (ta.size() - k) + (tb.size() - k);
    d.first[0] = EndAt(a, k < keptA.size() ? keptA[k] : a.size());
    d.first[1] = EndAt(b, k < keptB.size() ? keptB[k] : b.size());
    DiffHunk h;
    h.a = d.first[0].line;
    h.b = d.first[1].line;
    h.context = k < keptA.size() ? a[keptA[k]].context : k < keptB.size() ? b[keptB[k]].context : "";
    for (size_t c = k >= context ? k - context : 0; c < k; c++) h.lines.push_back({' ', keptA[c], keptB[c], ta[c]});
    for (size_t c = k; c < ta.size() && c < k + kMaxUnalignedLines; c++) h.lines.push_back({'-', keptA[c], std::nullopt, ta[c]});
    for (size_t c = k; c < tb.size() && c < k + kMaxUnalignedLines; c++) h.lines.push_back({'+', std::nullopt, keptB[c], tb[c]});
    d.hunks.push_back(std::move(h));
  }
  // Both cuts come last, after changed and first are set, so those still describe the whole phase.
  // A hunk of 95 lines keeps 80 and reports 15 left out.
  for (DiffHunk &h : d.hunks)
    if (h.lines.size() > kMaxHunkLines) {
      h.linesLeftOut = h.lines.size() - kMaxHunkLines;
      h.lines.resize(kMaxHunkLines);
    }
  if (d.hunks.size() > kMaxHunks) {
    d.hunksLeftOut = d.hunks.size() - kMaxHunks;
    d.hunks.resize(kMaxHunks);
  }
  return d;
}

// A side's boots of a board, or why it could not boot it.
struct SideRun {
  std::optional<RunRecord> run;
  std::string problem;
};

SideRun Boot(BootBackend &backend, const Board &board) {
  SideRun r;
  // A board that one side cannot boot becomes a problem text rather than ending the comparison, so
  // the remaining boards are still run.
  try {
    r.run = BootRunner(board, backend).Run();
  } catch (const std::exception &e) {
    r.problem = Printable(e.what());
  }
  return r;
}

BoardDiff CompareBoard(const BoardFile &file, SideRun runs[2], const ModuleSource sources[2], unsigned context) {
  BoardDiff d;
  d.name = file.board.name;
  d.file = file.path;
  for (int s = 0; s < 2; s++) {
    if (!runs[s].run) {
      d.bootedBoth = false;
      d.problems[s].push_back("could not boot the board: " + runs[s].problem);
      continue;
    }
    for (const BootRecord &b : runs[s].run->boots) {
      auto add = [&](const std::vector<std::string> &errors) {
        for (const std::string &e : errors)
          d.problems[s].push_back(fmt::format("boot {}: {}", b.index, e));
      };
      add(b.pei.errors);
      add(b.dxe.errors);
    }
  }
  // Without both runs there is nothing to pair, so only the problems are reported.
  if (!d.bootedBoth) return d;
  std::optional<size_t> imageSide;
  // Set only when one side is images and the other host builds. Two sides of the same kind get no
  // allowance for repeated reads.
  if (sources[0].backend != sources[1].backend) imageSide = sources[0].backend == Backend::Image ? 0 : 1;
  const auto &boots0 = runs[0].run->boots, &boots1 = runs[1].run->boots;
  for (size_t i = 0; i < boots0.size() && i < boots1.size(); i++) {
    const BootRecord &a = boots0[i], &b = boots1[i];
    // The allowance comes from the image's own boot, since it is the image that reads again after
    // a drop.
    unsigned drops = imageSide ? (*imageSide == 0 ? a : b).pei.flashWritesDropped : 0;
    if (auto p = ComparePhase(a.index, TracePhase::Pei, ComparableLines(a.pei.trace, TracePhase::Pei),
                              ComparableLines(b.pei.trace, TracePhase::Pei), imageSide, drops, context))
      d.phases.push_back(std::move(*p));
    // Each side's lines are built with that side's own function table; no flash allowance applies
    // to this phase.
    if (auto p = ComparePhase(a.index, TracePhase::Dxe, ComparableLines(a.dxe.trace, TracePhase::Dxe, a.dxe.functions),
                              ComparableLines(b.dxe.trace, TracePhase::Dxe, b.dxe.functions), imageSide, 0, context))
      d.phases.push_back(std::move(*p));
  }
  return d;
}

std::string Upper(const std::string &phase) { return phase == "pei" ? "PEI" : "DXE"; }

std::string Where(const DiffEnd &e) {
  std::string s = e.origin ? "from " + e.origin->ToString(e.call) : "from host code";
  if (!e.context.empty()) s += ", in " + e.context;
  return s;
}

json EndJson(const DiffEnd &e) {
  // The keys are the same as for a real line, with null values, so that a consumer finds one
  // shape.
  if (e.beyond)
    return {{"line", e.line + 1}, {"entry", nullptr}, {"from", nullptr}, {"origin", nullptr}, {"context", nullptr}};
  return {{"line", e.line + 1},
          {"entry", e.entry},
          {"from", e.origin ? json(e.origin->ToString(e.call)) : json(nullptr)},
          {"origin", e.origin ? OriginJson(*e.origin, e.call) : json(nullptr)},
          {"context", e.context}};
}

}  // namespace

size_t DiffReport::Differing() const {
  return (size_t)std::count_if(boards.begin(), boards.end(), [](const BoardDiff &b) { return b.Differs(); });
}

std::string DiffReport::Summary() const {
  const size_t n = boards.size(), differ = Differing();
  const char *s = n == 1 ? "" : "s";
  if (!differ) return fmt::format("no hardware-visible difference on {} board{}", n, s);
  // Noun and verb follow the number compared, not the number differing: 1 of 1 board differs, 1 of
  // 3 boards differ.
  return fmt::format("{} of {} board{} differ{}", differ, n, s, n == 1 ? "s" : "");
}

// Refuses a bad side before a boot starts. Load and format errors are turned into BoardError, the
// type DiffMain reports as bad input.
void CheckDiffSide(const std::string &side) {
  if (side == kDiffHostBuild) return;
  std::error_code ec;
  // The error_code overloads return false on failure instead of throwing, so a path that cannot be
  // examined also ends in a BoardError.
  if (!std::filesystem::is_directory(side, ec))
    throw BoardError(Quote(side) + (std::filesystem::exists(side, ec) ? ": is not a directory of images"
                                                                      : ": no such directory"));
  for (Module m : kAllModules) {
    const std::string path = side + "/" + ImageFile(m);
    try {
      // BoardInitPei has to be a 32-bit x86 image and the other modules x64. The result is
      // dropped, as only the success of the read matters here.
      emu::ReadImage(path, m == Module::BoardInitPei ? host::MACHINE_I386 : host::MACHINE_X64);
    } catch (const emu::LoadError &e) {
      throw BoardError(e.what());
    }
  }
  try {
    CheckMapsAndTwins(side);
  } catch (const host::FormatError &e) {
    throw BoardError(e.what());
  }
}

DiffReport RunDiff(const DiffOptions &options, const std::function<void(size_t, const std::string &)> &onBoard) {
  ModuleSource sources[2] = {SourceOf(options.sides[0]), SourceOf(options.sides[1])};
  BootBackend a(sources[0]), b(sources[1]);
  BootBackend *backends[2] = {&a, &b};
  DiffReport report;
  for (int s = 0; s < 2; s++) report.sides[s] = backends[s]->Describe();
  for (size_t i = 0; i < options.boards.size(); i++) {
    const BoardFile &f = options.boards[i];
    if (onBoard) onBoard(i + 1, f.board.name);
    // Braced initialisers are evaluated left to right, so A is booted before B on each board.
    SideRun runs[2] = {Boot(a, f.board), Boot(b, f.board)};
    report.boards.push_back(CompareBoard(f, runs, sources, options.context));
  }
  return report;
}

std::string DiffText(const DiffReport &r) {
  fmt::memory_buffer s;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "A: {}\nB: {}\n", r.sides[0], r.sides[1]);
  for (const BoardDiff &b : r.boards) {
    if (!b.Differs()) continue;
    fmt::format_to(out, "\nBoard \"{}\"{}: differs\n", b.name, b.file.empty() ? "" : " (" + b.file + ")");
    for (int side = 0; side < 2; side++)
      for (const std::string &p : b.problems[side]) fmt::format_to(out, "  {}: {}\n", kSideNames[side], p);
    for (const PhaseDiff &p : b.phases) {
      fmt::format_to(out, "  Boot {}, {}: {} lines in A, {} in B, {} only on one side{}\n", p.boot, Upper(p.phase),
                     p.lines[0], p.lines[1], p.changed,
                     p.aligned ? "" : " (too many to align: shown from the first difference on)");
      if (p.repeatedReads)
        fmt::format_to(out, "    ({} read{} the image repeated after flash dropped a write left out)\n",
                       p.repeatedReads, p.repeatedReads == 1 ? "" : "s");
      fmt::format_to(out, "    first difference\n");
      for (int side = 0; side < 2; side++) {
        const DiffEnd &e = p.first[side];
        if (e.beyond) fmt::format_to(out, "      {} line {}: (the phase has ended)\n", kSideNames[side], e.line + 1);
        else fmt::format_to(out, "      {} line {}: {}\n               {}\n", kSideNames[side], e.line + 1, e.entry, Where(e));
      }
      for (const DiffHunk &h : p.hunks) {
        fmt::format_to(out, "    @@ A line {}, B line {}{} @@\n", h.a + 1, h.b + 1,
                       h.context.empty() ? "" : ", in " + h.context);
        for (const DiffLine &l : h.lines)
          fmt::format_to(out, "    {} {:>5} {:>5}  {}\n", l.op, l.a ? std::to_string(*l.a + 1) : "",
                         l.b ? std::to_string(*l.b + 1) : "", l.entry);
        if (h.linesLeftOut) fmt::format_to(out, "    ... {} more lines of this stretch\n", h.linesLeftOut);
      }
      if (p.hunksLeftOut) fmt::format_to(out, "    ... {} more stretches of difference\n", p.hunksLeftOut);
    }
  }
  fmt::format_to(out, "\n{}\n", r.Summary());
  return fmt::to_string(s);
}

json DiffJson(const DiffReport &r) {
  json boards = json::array();
  // Unlike the text, the JSON also lists boards that agree, with differs false.
  for (const BoardDiff &b : r.boards) {
    json phases = json::array();
    for (const PhaseDiff &p : b.phases) {
      json hunks = json::array();
      for (const DiffHunk &h : p.hunks) {
        json lines = json::array();
        for (const DiffLine &l : h.lines)
          lines.push_back({{"op", std::string(1, l.op)},
                           {"a", l.a ? json(*l.a + 1) : json(nullptr)},
                           {"b", l.b ? json(*l.b + 1) : json(nullptr)},
                           {"entry", l.entry}});
        hunks.push_back({{"a", h.a + 1},
                         {"b", h.b + 1},
                         {"context", h.context},
                         {"lines", lines},
                         {"lines_left_out", h.linesLeftOut}});
      }
      phases.push_back({{"boot", p.boot},
                        {"phase", p.phase},
                        {"lines", {p.lines[0], p.lines[1]}},
                        {"changed", p.changed},
                        {"aligned", p.aligned},
                        {"repeated_reads", p.repeatedReads},
                        {"first", {{"a", EndJson(p.first[0])}, {"b", EndJson(p.first[1])}}},
                        {"hunks", hunks},
                        {"hunks_left_out", p.hunksLeftOut}});
    }
    boards.push_back({{"name", b.name},
                      {"file", b.file.empty() ? json(nullptr) : json(b.file)},
                      {"differs", b.Differs()},
                      {"booted_both", b.bootedBoth},
                      {"problems", {{"a", b.problems[0]}, {"b", b.problems[1]}}},
                      {"phases", phases}});
  }
  return {{"a", r.sides[0]},      {"b", r.sides[1]},          {"boards", boards},
          {"compared", r.boards.size()}, {"differing", r.Differing()}, {"summary", r.Summary()}};
}

int DiffMain(int argc, char **argv) {
  DiffOptions options;
  // A value means that the options already settled the outcome, so the code is returned without a
  // boot.
  if (auto code = ParseDiffOptions(argc, argv, options)) return *code;
  std::optional<ReportFile> jsonFile;
  try {
    for (const std::string &side : options.sides) CheckDiffSide(side);
    if (options.jsonPath) {
      // The JSON never replaces what the comparison reads.
      std::vector<ReportFile::Input> inputs;
      for (const BoardFile &b : options.boards)
        if (!b.path.empty()) inputs.push_back({"a board file", b.path});
      for (const std::string &side : options.sides)
        for (auto &f : SourceFiles(SourceOf(side))) inputs.push_back({f.what, f.path});
      // Made before the boots, so that an output that cannot be used is refused before time is
      // spent on them.
      jsonFile.emplace("--json", *options.jsonPath, inputs);
    }
  } catch (const UnwritableOutput &e) {
    std::fprintf(stderr, "simboot diff: %s\n", Printable(e.what()).c_str());
    return kExitBadInput;
  } catch (const BoardError &e) {
    std::fprintf(stderr, "simboot diff: %s\n", Printable(e.what()).c_str());
    return kExitBadInput;
  }
  const bool terminal = isatty(STDERR_FILENO) == 1;
  bool shown = false;
  auto progress = [&](size_t n, const std::string &name) {
    if (!terminal && !options.progress) return;
    shown = true;
    // On a terminal the line is rewritten in place: the carriage return goes back to its start and
    // the escape clears what a longer earlier name left. Elsewhere each board gets its own line.
    std::fprintf(stderr, "%ssimboot diff: board %zu of %zu: %s%s", terminal ? "\r" : "", n, options.boards.size(),
                 Printable(name).c_str(), terminal ? "\x1b[K" : "\n");
    std::fflush(stderr);
  };
  DiffReport report;
  try {
    report = RunDiff(options, progress);
  } catch (const RunError &e) {
    // The progress line on a terminal has no newline, so it is cleared before the message takes
    // its place.
    std::fprintf(stderr, "%ssimboot diff: %s\n", shown && terminal ? "\r\x1b[K" : "", Printable(e.what()).c_str());
    return kExitRunError;
  }
  if (shown && terminal) std::fputs("\r\x1b[K", stderr);
  // When the JSON goes to standard output the text is held back, so that the two do not mix in one
  // stream.
  if (!jsonFile || !jsonFile->ToStdout()) host::WriteStdout(DiffText(report));
  if (jsonFile) {
    std::string error = jsonFile->Write(DiffJson(report).dump(2) + "\n");
    if (!error.empty()) {
      std::fprintf(stderr, "simboot diff: %s\n", Printable(error).c_str());
      return kExitRunError;
    }
  }
  // kExitFailuresReported tells a script that the comparison ran and at least one board differs.
  return report.Differing() ? kExitFailuresReported : 0;
}

}  // namespace boot
