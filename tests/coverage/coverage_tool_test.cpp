// The coverage tool: decoding a small image of known control flow and the
// real images, recording the fixture run on the emulator, merging records of
// several runs, and the command's answer to bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "host/build_paths.h"
#include "host/hex.h"
#include "host/debug_twin.h"
#include "host/file_io.h"
#include "image_code.h"
#include "host/pe_image.h"
#include "report.h"
#include "sim/emu/coverage_record.h"
#include "sim/emu/dxe_images.h"
#include "sim/machine.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

// Searches by name in a linear pass and returns a reference into code.functions, so the result is
// valid only while that ImageCode lives and its vector is left alone. An unknown name throws,
// which gtest reports as a failure of the running test.
const cov::Function &Named(const cov::ImageCode &code, const std::string &name) {
  for (auto &fn : code.functions)
    if (fn.name == name) return fn;
  throw std::runtime_error("no function " + name);
}

// Gets the index by pointer subtraction, which works because Named returns an element of this same
// vector and not a copy. The index also fits ImageCoverage::functions, which runs parallel to
// code.functions.
size_t IndexOf(const cov::ImageCode &code, const std::string &name) {
  return size_t(&Named(code, name) - code.functions.data());
}

// Run and total figures of one function. A direction is one way out of a conditional branch, so
// each branch counts twice in directions.
struct Figures {
  size_t blocksRun = 0, blocks = 0, directionsRun = 0, directions = 0;
};

Figures Of(const cov::ImageCoverage &image, const std::string &name) {
  size_t f = IndexOf(image.code, name);
  Figures r;
  r.blocks = image.code.functions[f].blocks.size();
  r.directions = 2 * image.code.functions[f].branches.size();
  // The comparison adds 0 or 1, so this counts the blocks that ran at all, not how often they ran:
  // counts of 3, 0 and 1 give 2.
  for (uint64_t n : image.functions[f].blockCounts) r.blocksRun += n != 0;
  // Each branch holds one count per direction. A pair of 3 and 0 adds 1, a pair of 3 and 2 adds 2,
  // and a branch never reached adds nothing.
  for (auto [t, n] : image.functions[f].branches) r.directionsRun += (t != 0) + (n != 0);
  return r;
}

// Runs the fixture's entry with each argument, recorded by a recorder of its own.
std::vector<emu::ImageRecord> RecordFixture(const std::vector<uint64_t> &arguments) {
  emu::CoverageRecorder recorder;
  // The observer is a static pointer shared by every Cpu, so the former one is kept and put back
  // at the end. Without that the pointer would still name this local recorder after the function
  // returns.
  emu::Cpu::BlockObserver *previous = emu::Cpu::blockObserver;
  emu::Cpu::blockObserver = &recorder;
  {
    // The machine lives in a scope of its own, so it is torn down while the recorder is still
    // installed and before the records are read.
    sim::Machine machine;
    emu::DxeImages images(machine);
    const emu::GuestImage &image = images.Load(host::kCoverageFixture);
    // Every argument goes to the same loaded image, so the counts of all calls add up in one
    // recorder. The entry gets the argument first and 0 second.
    for (uint64_t v : arguments) images.cpu().Call(image.Entry(), {v, 0});
  }
  emu::Cpu::blockObserver = previous;
  return recorder.Records();
}

// Decodes the fixture afresh and merges the runs in order. Each inner vector is the record list of
// one run, so {one} is a single run and a list of four parts stands for four processes.
cov::ImageCoverage Covered(const std::vector<std::vector<emu::ImageRecord>> &runs) {
  cov::ImageCoverage image;
  image.code = cov::AnalyseImage(host::kCoverageFixture, emu::MapPathFor(host::kCoverageFixture));
  // An empty merge comes first, so an image given no runs at all has still been through Merge
  // once.
  cov::Merge(image, {});
  for (auto &run : runs) cov::Merge(image, run);
  return image;
}

}  // namespace

TEST(CoverageDecoding, FixtureBlocksAndBranches) {
  cov::ImageCode code =
      cov::AnalyseImage(host::kCoverageFixture, emu::MapPathFor(host::kCoverageFixture));
  ASSERT_EQ(code.functions.size(), 4u);
  // Two tests in Classify, one in the entry; Note and Rare run straight through.
  EXPECT_GE(Named(code, "Classify").branches.size(), 2u);
  // The counts for Classify and the entry are lower bounds, since a compiler may split the code
  // further. Only the function count and Note's lack of branches are held exactly.
  EXPECT_GE(Named(code, "Classify").blocks.size(), 4u);
  EXPECT_GE(Named(code, "FixtureEntry").branches.size(), 1u);
  EXPECT_EQ(Named(code, "Note").branches.size(), 0u);
  for (auto &fn : code.functions) {
    SCOPED_TRACE(fn.name);
    ASSERT_FALSE(fn.blocks.empty());
    // The first block has to begin at the function's own address. Other tests rely on this when
    // they take blockCounts[0] as the number of calls.
    EXPECT_EQ(fn.blocks.front().start, fn.rva);
    for (auto &b : fn.blocks) {
      // Blocks refer to their instructions by index into the function's list. With
      // firstInstruction 3 and instructionCount 2 the last one is number 4. Its address plus its
      // size must equal b.end, so end is the first byte after the block.
      auto &last = fn.instructions[b.firstInstruction + b.instructionCount - 1];
      EXPECT_EQ(last.rva + last.size, b.end);
      // A negative branch index marks a block that does not end in a conditional branch. Otherwise
      // the index leads to a branch whose site is the address of the block's last instruction.
      if (b.branch >= 0) {
        EXPECT_EQ(fn.branches[b.branch].site, last.rva);
      }
    }
    // Every branch ends a block, and both its directions start one (or another function).
    for (auto &br : fn.branches) {
      // Compares sites rather than indices, so two blocks that claim the same branch through
      // different entries would also be caught by the count of exactly one.
      auto ends = std::count_if(fn.blocks.begin(), fn.blocks.end(), [&](const cov::Block &b) {
        return b.branch >= 0 && fn.branches[b.branch].site == br.site;
      });
      EXPECT_EQ(ends, 1);
      // A jump may leave the function, so a destination that starts no block here is accepted if
      // FunctionAt gives something else. That test compares addresses, so fn must stay a
      // reference: a copy would differ from every function and let any destination pass.
      for (uint32_t to : {br.target, br.fallThrough})
        EXPECT_TRUE(
            std::any_of(fn.blocks.begin(), fn.blocks.end(), [&](const cov::Block &b) { return b.start == to; }) ||
            code.FunctionAt(to) != &fn)
            << std::hex << to;
    }
  }
}

// The product's images decode whole from their maps: no function is left
// out, every call lands on a function start.
TEST(CoverageDecoding, TheImagesMatchTheirMaps) {
  for (const char *name : {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"}) {
    SCOPED_TRACE(name);
    std::string image = std::string(host::kImageDir) + "/" + name + ".efi";
    cov::ImageCode code;
    // Ends the test if decoding throws, because the checks below would otherwise look at an empty
    // ImageCode.
    ASSERT_NO_THROW(code = cov::AnalyseImage(image, emu::MapPathFor(image)));
    EXPECT_GE(code.functions.size(), 3u);
    for (auto &fn : code.functions) {
      EXPECT_FALSE(fn.blocks.empty()) << fn.name;
      // gtest evaluates the streamed values only when the check fails, so notes.front() is reached
      // only when there is a note to show.
      EXPECT_TRUE(fn.notes.empty()) << fn.name << ": " << fn.notes.front();
    }
  }
}

TEST(CoverageRecording, BranchDirectionsFollowTheArguments) {
  // The arguments steer the fixture: 0 takes Classify's first test, 200 its second (above 100),
  // and 5 neither. 7 makes the entry call Rare instead of Classify. So 5 alone leaves Classify
  // partly covered, {0, 200, 5} covers it whole, and only adding 7 enters Rare and gives the entry
  // its second direction.
  struct Case {
    std::vector<uint64_t> arguments;
    bool classifyWhole, rareEntered;
    size_t entryDirections;
  } cases[] = {
      {{5}, false, false, 1},
      {{0, 200, 5}, true, false, 1},
      {{0, 200, 5, 7}, true, true, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    cov::ImageCoverage image = Covered({RecordFixture(c.arguments)});
    Figures classify = Of(image, "Classify"), rare = Of(image, "Rare"), entry = Of(image, "FixtureEntry");
    // Both sides are truth values, so a false in the table is checked as well: for {5} the test
    // fails if Classify comes out fully covered.
    EXPECT_EQ(classify.blocksRun == classify.blocks, c.classifyWhole);
    EXPECT_EQ(classify.directionsRun == classify.directions, c.classifyWhole);
    EXPECT_EQ(rare.blocksRun != 0, c.rareEntered);
    EXPECT_EQ(entry.directionsRun, c.entryDirections);
    EXPECT_EQ(image.strays, 0u) << cov::Strays(image, 1).front();
    // Classify's first block ran once per call that reached it.
    size_t calls = std::count_if(c.arguments.begin(), c.arguments.end(), [](uint64_t v) { return v != 7; });
    EXPECT_EQ(image.functions[IndexOf(image.code, "Classify")].blockCounts[0], calls);
  }
}

// Records of several processes add up to what one run of all of it records,
// through the record file's text form.
TEST(CoverageRecording, RecordsOfSeveralRunsMerge) {
  auto one = RecordFixture({0, 200, 5, 7});
  std::vector<std::vector<emu::ImageRecord>> parts;
  // Each argument gets its own machine and recorder, as in separate processes. Its records are
  // then written as text and parsed back before merging, so a loss in either step shows up in the
  // comparison below.
  for (uint64_t v : {0, 200, 5, 7}) parts.push_back(emu::ParseRecords(emu::FormatRecords(RecordFixture({v})), "part"));
  cov::ImageCoverage whole = Covered({one}), merged = Covered(parts);
  for (size_t f = 0; f < whole.functions.size(); f++) {
    SCOPED_TRACE(whole.code.functions[f].name);
    // Compares the counts themselves, not just whether something ran, so a merge that kept the
    // larger count instead of the sum would fail.
    EXPECT_EQ(whole.functions[f].blockCounts, merged.functions[f].blockCounts);
    EXPECT_EQ(whole.functions[f].branches, merged.functions[f].branches);
  }
  // No reasons are passed, so nothing is taken out of the totals. The four arguments together
  // reach every function, block and direction, and each run figure must equal its total.
  cov::Totals t = cov::TotalsOf(merged, {});
  EXPECT_EQ(t.entered, t.functions);
  EXPECT_EQ(t.blocksRun, t.blocks);
  EXPECT_EQ(t.directionsRun, t.directions);
  // A record of another build of the image (other content) is left out.
  auto other = one;
  // Flipping the lowest bit of the hash is enough to make the record belong to another build. It
  // still names the same image, yet it is only counted in otherBuilds and adds no blocks.
  other[0].fileHash ^= 1;
  cov::ImageCoverage image = Covered({other});
  EXPECT_EQ(image.otherBuilds, 1u);
  EXPECT_EQ(cov::TotalsOf(image, {}).blocksRun, 0u);
}

// Each case's blocks are its own (BOARD_COVERAGE_CASE, set by the test
// programs' main before each case), through the text form too; the merged
// coverage is the same as without cases.
TEST(CoverageRecording, RecordsSayWhichCaseRanWhichBlock) {
  // The variable must be set before the recording starts, since that is how the case name gets
  // into the records. The last argument, 1, replaces a value already set by the test program's
  // main.
  setenv("BOARD_COVERAGE_CASE", "Suite.Plain", 1);
  auto plain = RecordFixture({5});
  setenv("BOARD_COVERAGE_CASE", "Suite.Rare", 1);
  auto rare = RecordFixture({7});
  // With the variable gone the next recording belongs to no case, and its records carry an empty
  // case name.
  unsetenv("BOARD_COVERAGE_CASE");
  auto outside = RecordFixture({0});
  std::vector<emu::ImageRecord> all = plain;
  all.insert(all.end(), rare.begin(), rare.end());
  all.insert(all.end(), outside.begin(), outside.end());
  auto parsed = emu::ParseRecords(emu::FormatRecords(all), "cases.cov");
  // The three recordings are of the same image, yet they must stay three records after the text
  // form, because the case name keeps them apart.
  ASSERT_EQ(parsed.size(), 3u);
  cov::ImageCode code = cov::AnalyseImage(host::kCoverageFixture, emu::MapPathFor(host::kCoverageFixture));
  const uint32_t rareStart = Named(code, "Rare").rva;
  std::map<std::string, bool> ranRare;
  for (auto &r : parsed) {
    bool ran = false;
    // Blocks are keyed by start address and size, so the first half of the key is compared with
    // Rare's start. One match is enough, and the or keeps it through the rest of the loop.
    for (auto &[block, count] : r.blocks) ran |= block.first == rareStart;
    ranRare[r.testCase] = ran;
  }
  // Comparing whole maps also checks the set of case names: a missing, extra or renamed case fails
  // just like a wrong flag.
  EXPECT_EQ(ranRare, (std::map<std::string, bool>{{"", false}, {"Suite.Plain", false}, {"Suite.Rare", true}}));
  // The same three arguments in one run without a case, in the order of the joined records.
  // Splitting by case must not change any block count once merged.
  cov::ImageCoverage merged = Covered({parsed}), whole = Covered({RecordFixture({5, 7, 0})});
  for (size_t f = 0; f < whole.functions.size(); f++)
    EXPECT_EQ(whole.functions[f].blockCounts, merged.functions[f].blockCounts) << whole.code.functions[f].name;
  // The first version of the form has no cases and still reads.
  auto v1 = emu::ParseRecords("board-coverage-record 1\nimage A.efi 10 ff\nb 10 4 1\n", "v1.cov");
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v1[0].testCase, "");
}

TEST(CoverageRecording, MalformedRecordsAreRefusedWithTheirLine) {
  struct Case {
    const char *text, *message;
  } cases[] = {
      {"", "line 0: empty file"},
      {"something else\n", "line 1: not a coverage record"},
      {"board-coverage-record 1\nb 10 4 1\n", "line 2: an entry before the first image line"},
      {"board-coverage-record 1\nimage A.efi 10 ff\nb 10 zz 1\n", "line 3: bad block size"},
      {"board-coverage-record 1\nimage A.efi 10 ff\nb 10 4 1\nb 10 4 2\n", "line 4: the same block twice"},
      {"board-coverage-record 1\nimage A.efi 10 ff\ne 10 4\n", "line 3: expected 4 fields"},
      {"board-coverage-record 1\nimage A.efi 10 ff\nb 100000000 4 1\n", "line 3: bad address"},
      {"board-coverage-record 1\nimage A.efi -1 ff\n", "line 2: bad image size"},
      {"board-coverage-record 1\ncase A.B\n", "line 2: expected 4 fields"},
      {"board-coverage-record 2\ncase A.B C\n", "line 2: expected 2 fields"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      emu::ParseRecords(c.text, "r.cov");
      // Reached only if the parser takes the text. ADD_FAILURE marks the test failed and goes on,
      // so the remaining cases are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      // The message must begin its complaint with the name given to ParseRecords, followed by the
      // line number, so a user can find the place among many record files.
      EXPECT_NE(std::string(e.what()).find(std::string("r.cov: ") + c.message), std::string::npos) << e.what();
    }
  }
}

// The command on a work folder: a copy of the fixture with its map, records
// and the report's folder.
class CoverageCommand : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/coverage_tool_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // Only the records folder is made here. The out folder is left to the command, so its absence
    // after a run shows that nothing was written.
    fs::create_directories(dir_ + "/records");
    // The records name the image by its file name.
    fs::copy_file(host::kCoverageFixture, dir_ + "/CoverageFixture.efi");
    // The map and the debug twin go next to the image under the same base name, which is where the
    // command looks for them when given only --image.
    fs::copy_file(emu::MapPathFor(host::kCoverageFixture), dir_ + "/CoverageFixture.map");
    fs::copy_file(host::DebugTwinPath(host::kCoverageFixture), dir_ + "/CoverageFixture.debug.efi");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a whole file without changing its line ends. A file that cannot be opened gives an empty
  // string and no error, so a missing output shows up in the later searches of the text.
  std::string Slurp(const std::string &path) const {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  // Replaces the file if it exists. The stream is a temporary that closes at the end of the
  // statement, so a program started afterwards sees the full text.
  void Put(const std::string &path, const std::string &text) const { std::ofstream(path, std::ios::binary) << text; }

  testsupport::ProgramRun Run(const std::vector<std::string> &args) const {
    return testsupport::RunProgram(host::kBoardCoverage, args);
  }
  // The options shared by nearly all runs. Tests append their own after these, and only the
  // missing-source case passes another source root.
  std::vector<std::string> Args(const std::string &image, const std::string &sources = host::kSourceDir) const {
    return {"--image", image, "--records", dir_ + "/records", "--out", dir_ + "/out",
            "--source-root", sources, "--source-folder", "tests/coverage/"};
  }

  std::string dir_;
};

TEST_F(CoverageCommand, WritesTheReportFromRecords) {
  Put(dir_ + "/records/a.cov", emu::FormatRecords(RecordFixture({0, 200, 5})));
  // The first reason covers every offset of Rare. The second names a block of Classify that does
  // run, so it no longer excuses anything and must be reported as stale.
  Put(dir_ + "/reasons.txt",
      "# image | where | why\nCoverageFixture.efi | Rare+* | reached only with 7\n"
      "CoverageFixture.efi | Classify+0x0 | stale on purpose\n");
  auto args = Args(dir_ + "/CoverageFixture.efi");
  args.insert(args.end(), {"--reasons", dir_ + "/reasons.txt", "--goal-directions", "50"});
  testsupport::ProgramRun r = Run(args);
  // Rare never runs but has a reason; one direction of the entry is missing.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.out.find("Rare"), std::string::npos);
  EXPECT_NE(r.out.find("never entered"), std::string::npos);
  EXPECT_NE(r.out.find("goal for each image"), std::string::npos);
  std::string unexecuted = Slurp(dir_ + "/out/unexecuted.txt");
  EXPECT_NE(unexecuted.find("CoverageFixture.efi | Rare+0x0 |"), std::string::npos) << unexecuted;
  EXPECT_NE(unexecuted.find("| reached only with 7"), std::string::npos) << unexecuted;
  EXPECT_NE(unexecuted.find("FixtureEntry+"), std::string::npos) << unexecuted;  // its direction to Rare
  EXPECT_NE(unexecuted.find("Classify+0x0 | stale on purpose"), std::string::npos) << unexecuted;
  // The tracefile: one DA per listing line of an instruction, the counts add up.
  std::string info = Slurp(dir_ + "/out/coverage.info"), listing = Slurp(dir_ + "/out/listing/CoverageFixture.efi.lst");
  std::istringstream lines(info);
  std::string line;
  size_t da = 0, daHit = 0, brda = 0, lf = 0, brf = 0, fnf = 0;
  std::vector<std::string> listingLines;
  std::istringstream ls(listing);
  while (std::getline(ls, line)) listingLines.push_back(line);
  while (std::getline(lines, line)) {
    if (line.rfind("DA:", 0) == 0) {
      // stoul stops at the comma, so this reads the line number of "DA:12,3" as 12. Line numbers
      // start at 1, hence n - 1 for the vector.
      size_t n = std::stoul(line.substr(3));
      ASSERT_LE(n, listingLines.size());
      // Instruction lines of the listing are indented by two spaces, which tells them from labels
      // and other text.
      EXPECT_EQ(listingLines[n - 1].rfind("  ", 0), 0u) << "DA on a line that is no instruction: " << line;
      da++;
      daHit += line.substr(line.find(',') + 1) != "0";
    }
    if (line.rfind("BRDA:", 0) == 0) brda++;
    if (line.rfind("LF:", 0) == 0) lf = std::stoul(line.substr(3));
    if (line.rfind("BRF:", 0) == 0) brf = std::stoul(line.substr(4));
    if (line.rfind("FNF:", 0) == 0) fnf = std::stoul(line.substr(4));
    if (line.rfind("SF:", 0) == 0) {
      EXPECT_TRUE(fs::exists(line.substr(3))) << line;
    }
  }
  // The totals stated in the tracefile must match the entries counted here. The last LF and BRF
  // seen are kept and not added up, which fits a tracefile of a single image.
  EXPECT_EQ(da, lf);
  EXPECT_GT(daHit, 0u);
  EXPECT_LT(daHit, da);
  EXPECT_EQ(brda, brf);
  // Rare, never entered for a reason, is left out and carries the reason in the listing.
  EXPECT_EQ(fnf, 3u);
  EXPECT_EQ(info.find(",Rare\n"), std::string::npos) << info;
  EXPECT_NE(listing.find("; excluded: reached only with 7"), std::string::npos) << listing;
}

// A direction that cannot happen leaves the goal by a reason of its own; the
// directions of a block left out by a reason go with it.
TEST_F(CoverageCommand, DirectionReasonsLeaveTheGoal) {
  Put(dir_ + "/records/a.cov", emu::FormatRecords(RecordFixture({0, 200, 5})));
  auto args = Args(dir_ + "/CoverageFixture.efi");
  args.insert(args.end(), {"--reasons", dir_ + "/reasons.txt", "--goal-directions", "100"});
  // Rare and the entry's block that jumps to it run only for 7.
  const std::string rare =
      "CoverageFixture.efi | Rare+* | reached only with 7\nCoverageFixture.efi | FixtureEntry+0xA | the jump to Rare\n";
  Put(dir_ + "/reasons.txt", rare);
  testsupport::ProgramRun r = Run(args);
  // The first run is there to learn the offset of the branch from the report, so the test need not
  // fix that offset itself. It fails the goal of 100 because the direction towards Rare has no
  // reason yet.
  EXPECT_EQ(r.exit, 1) << r.err;
  std::string unexecuted = Slurp(dir_ + "/out/unexecuted.txt");
  // The search starts at the heading of the directions, because blocks of FixtureEntry may be
  // listed above it in the same form.
  size_t at = unexecuted.find("CoverageFixture.efi | FixtureEntry+", unexecuted.find("# Branch directions"));
  ASSERT_NE(at, std::string::npos) << unexecuted;
  std::string line = unexecuted.substr(at, unexecuted.find('\n', at) - at);
  EXPECT_NE(line.find("| not reached by any test"), std::string::npos) << line;
  // "IMAGE | FUNCTION+0xOFF | never taken | ..." becomes "IMAGE | FUNCTION+0xOFF taken | why".
  size_t bar = line.find(" | ", line.find("FixtureEntry+"));
  std::string where = line.substr(0, bar);
  std::string direction = line.find("never taken") != std::string::npos ? " taken" : " falls through";
  Put(dir_ + "/reasons.txt", rare + where + direction + " | only the caller with 7 takes it\n");
  // Removes the first run's output, so the files read below can come only from the second run.
  fs::remove_all(dir_ + "/out");
  r = Run(args);
  EXPECT_EQ(r.exit, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("never happen for a known reason, 100.0% of the rest)"), std::string::npos) << r.out;
  unexecuted = Slurp(dir_ + "/out/unexecuted.txt");
  EXPECT_NE(unexecuted.find("| only the caller with 7 takes it"), std::string::npos) << unexecuted;
  // Each of the three reasons still excuses something that did not happen, so none may be called
  // stale.
  EXPECT_EQ(unexecuted.find("stale"), std::string::npos) << unexecuted;
}

// The source tracefile on the fixture's own source through its twin, the
// annotated copy, and the drcov file.
TEST_F(CoverageCommand, SourcePagesAndDrcov) {
  auto records = RecordFixture({0, 200, 5});
  Put(dir_ + "/records/a.cov", emu::FormatRecords(records));
  Put(dir_ + "/reasons.txt", "CoverageFixture.efi | Rare+* | reached only with 7\n");
  auto args = Args(dir_ + "/CoverageFixture.efi");
  args.insert(args.end(), {"--reasons", dir_ + "/reasons.txt"});
  testsupport::ProgramRun r = Run(args);
  // Statuses 0 and 1 both mean the report was written. Whether a goal was met does not matter
  // here.
  ASSERT_LE(r.exit, 1) << r.err;

  const std::string source = Slurp(std::string(host::kSourceDir) + "/tests/coverage/fixture.cpp");
  std::vector<std::string> text;
  {
    std::istringstream in(source);
    std::string line;
    while (std::getline(in, line)) text.push_back(line);
  }
  // Finds the first source line holding the text and returns its number, counted from 1 as in the
  // tracefile. This keeps the test free of fixed line numbers. Text that is not found fails the
  // test and gives 0, which is no line.
  auto lineOf = [&](const std::string &code) {
    for (size_t i = 0; i < text.size(); i++)
      if (text[i].find(code) != std::string::npos) return i + 1;
    ADD_FAILURE() << "no line " << code;
    return size_t(0);
  };
  // The fixture's record: what it says of each line, branch and function.
  std::string info = Slurp(dir_ + "/out/source.info");
  std::map<size_t, uint64_t> da;
  std::map<size_t, std::vector<std::string>> brda;
  std::vector<std::string> functions;
  {
    std::istringstream in(info);
    std::string line;
    bool fixture = false;
    while (std::getline(in, line)) {
      if (line.rfind("SF:", 0) == 0) {
        // The path must lead to the annotated copy under out/source, written absolute and without
        // dot parts, not to the original source.
        fixture = line == "SF:" + fs::absolute(dir_ + "/out/source").lexically_normal().string() +
                              "/tests/coverage/fixture.cpp";
        EXPECT_TRUE(fixture) << line;
      }
      if (!fixture) continue;
      if (line.rfind("DA:", 0) == 0) da[std::stoul(line.substr(3))] = std::stoull(line.substr(line.find(',') + 1));
      // Keeps only the last field, the number of times the direction was taken, grouped by source
      // line. A line with one condition therefore collects two entries.
      if (line.rfind("BRDA:", 0) == 0) brda[std::stoul(line.substr(5))].push_back(line.substr(line.rfind(',') + 1));
      if (line.rfind("FNDA:", 0) == 0) functions.push_back(line.substr(line.find(',') + 1));
    }
  }
  EXPECT_NE(info.find("TN:CoverageFixture\n"), std::string::npos) << info;
  // Three calls of Classify, one down each way.
  EXPECT_EQ(da[lineOf("if (v == 0) {")], 3u);
  EXPECT_EQ(da[lineOf("gSink = 1;")], 1u);
  EXPECT_EQ(da[lineOf("gSink = 2;")], 1u);
  EXPECT_EQ(da[lineOf("Note(3);")], 1u);
  // Rare never ran, for its reason: its lines are left out, not missed.
  EXPECT_EQ(da.count(lineOf("gSink = v * 3;")), 0u);
  EXPECT_EQ(std::count(functions.begin(), functions.end(), "Rare"), 0);
  EXPECT_EQ(std::count(functions.begin(), functions.end(), "Classify"), 1);
  // Both directions of Classify's second test happened; the entry never went to Rare.
  EXPECT_EQ(brda[lineOf("if (v > 100) {")].size(), 2u);
  for (auto &n : brda[lineOf("if (v > 100) {")]) EXPECT_NE(n, "0");
  auto toRare = brda[lineOf("if (v == 7) return Rare(v);")];
  EXPECT_EQ(toRare.size(), 2u);
  // The calls with 0, 200 and 5 all pass this test without taking it, so exactly one of the two
  // directions has the count 0.
  EXPECT_EQ(std::count(toRare.begin(), toRare.end(), "0"), 1);

  // The copy is the source with the reason at the end of Rare's lines.
  std::string copy = Slurp(dir_ + "/out/source/tests/coverage/fixture.cpp");
  std::istringstream copied(copy);
  std::string line;
  for (size_t i = 0; std::getline(copied, line); i++) {
    ASSERT_LT(i, text.size());
    const std::string note = "  // coverage: CoverageFixture.efi excluded: reached only with 7";
    // Rare's line must carry the note. Any other line may be unchanged or carry the same note, but
    // nothing else, so the copy keeps the source's text and line numbers.
    if (i + 1 == lineOf("gSink = v * 3;"))
      EXPECT_EQ(line, text[i] + note);
    else if (line != text[i])
      EXPECT_EQ(line, text[i] + note) << "line " << i + 1;
  }

  // drcov: the header, one module, and the record's blocks as 8-byte entries.
  std::string drcov = Slurp(dir_ + "/out/drcov/CoverageFixture.efi.drcov");
  host::PeImage pe = host::ParsePe(host::ReadInput(dir_ + "/CoverageFixture.efi"));
  // The expected module line gives base, end and entry as absolute addresses, so the image's size
  // and entry point are added to its preferred base.
  char module[160];
  std::snprintf(module, sizeof module, "  0, 0x%016llx, 0x%016llx, 0x%016llx, 0x00000000, 0x00000000, ",
                (unsigned long long)pe.imageBase, (unsigned long long)(pe.imageBase + pe.sizeOfImage),
                (unsigned long long)(pe.imageBase + pe.entryPoint));
  // A set, so a block that appears in several records is expected once in the drcov table.
  std::set<std::pair<uint32_t, uint32_t>> blocks;
  for (auto &rec : records)
    for (auto &[block, count] : rec.blocks) blocks.insert(block);
  const std::string header = "DRCOV VERSION: 2\nDRCOV FLAVOR: drcov\nModule Table: version 2, count 1\n"
                             "Columns: id, base, end, entry, checksum, timestamp, path\n" +
                             std::string(module) + fs::absolute(dir_ + "/CoverageFixture.efi").string() +
                             "\nBB Table: " + std::to_string(blocks.size()) + " bbs\n";
  ASSERT_EQ(drcov.substr(0, header.size()), header);
  // Must hold before the loop below, which steps through the rest in whole entries of 8 bytes and
  // would otherwise read past the end.
  ASSERT_EQ(drcov.size(), header.size() + 8 * blocks.size());
  std::set<std::pair<uint32_t, uint32_t>> listed;
  for (size_t at = header.size(); at < drcov.size(); at += 8) {
    // An entry is the start in 4 bytes, the size in 2 and the module id in 2. The id is 0 because
    // the table has one module.
    auto *p = reinterpret_cast<const uint8_t *>(drcov.data() + at);
    EXPECT_EQ(host::Rd16(p + 6), 0) << "module id";
    listed.insert({host::Rd32(p), host::Rd16(p + 4)});
  }
  EXPECT_EQ(listed, blocks);
}

TEST_F(CoverageCommand, BadInputIsOneLineAndWritesNothing) {
  std::string fixture = Slurp(dir_ + "/CoverageFixture.efi"), map = Slurp(dir_ + "/CoverageFixture.map");
  // The map with Classify's section and symbol starting one byte later.
  std::string shifted = map;
  {
    std::istringstream in(map);
    std::string line, out, classify;
    std::vector<std::string> all;
    while (std::getline(in, line)) all.push_back(line);
    // The section line comes right before its symbol line. The address fills columns 0 to 7 and
    // the size columns 9 to 16, both in hexadecimal. The start goes up by one and the size down by
    // one, so the end stays put: 00001010 with size 00000040 becomes 00001011 with 0000003f.
    for (size_t i = 0; i + 1 < all.size(); i++)
      if (all[i + 1].find("Classify") != std::string::npos && all[i].find(":(.text)") != std::string::npos) {
        unsigned address = std::stoul(all[i].substr(0, 8), nullptr, 16) + 1;
        unsigned size = std::stoul(all[i].substr(9, 8), nullptr, 16) - 1;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", address);
        all[i].replace(0, 8, buf), all[i + 1].replace(0, 8, buf);
        std::snprintf(buf, sizeof buf, "%08x", size);
        all[i].replace(9, 8, buf);
      }
    shifted.clear();
    for (auto &l : all) shifted += l + "\n";
    // Makes sure the edit found its lines. An unchanged map would turn the case below into a run
    // with good input.
    ASSERT_NE(shifted, map);
  }
  std::string otherMap = Slurp(std::string(host::kImageDir) + "/SetupItemDxe.map");
  std::string damagedCode = fixture;
  {
    // Classify's first bytes made into an instruction that is none.
    cov::ImageCode code =
        cov::AnalyseImage(host::kCoverageFixture, emu::MapPathFor(host::kCoverageFixture));
    host::PeImage pe = host::ParsePe(host::Bytes(fixture.begin(), fixture.end()));
    uint32_t rva = Named(code, "Classify").rva;
    const host::PeSection *s = pe.SectionAt(rva);
    // Turns the address in the loaded image into a place in the file. With a section at 0x1000
    // stored from 0x400, address 0x1010 is found at 0x410.
    size_t offset = s->rawOffset + (rva - s->virtualAddress);
    damagedCode[offset] = '\x06';  // PUSH ES: no instruction in 64-bit mode
  }
  std::string twin = Slurp(dir_ + "/CoverageFixture.debug.efi"), otherTwin = twin;
  {
    // One byte of the twin's code changed: a twin of other code.
    host::PeImage pe = host::ParsePe(host::Bytes(twin.begin(), twin.end()));
    otherTwin[pe.sections[0].rawOffset + 4] ^= 0x01;
  }
  // The folder exists but is empty, so the case fails on the missing source file and not on the
  // source root.
  fs::create_directories(dir_ + "/no-sources");
  // One kind of damage per case, with everything else good. An empty map means the map is removed,
  // an empty record means none is written, and an empty twin stands for the intact one.
  struct Case {
    const char *what;
    std::string image, map, record, message;
    std::vector<std::string> extra = {};
    std::string sources = host::kSourceDir;
    std::string twin = {};
  } cases[] = {
      {"a twin of other code", fixture, map, "", "CoverageFixture.debug.efi: section .text differs", {},
       host::kSourceDir, otherTwin},
      {"a source file missing", fixture, map, "", "tests/coverage/fixture.cpp", {}, dir_ + "/no-sources"},
      {"truncated image", fixture.substr(0, 300), map, "", "CoverageFixture.efi: damaged image"},
      {"code that does not decode", damagedCode, map, "", "does not match"},
      {"another image's map", fixture, otherMap, "", "does not match"},
      {"a function moved", fixture, shifted, "", "does not match"},
      {"no map", fixture, "", "", "CoverageFixture.map"},
      {"bad record", fixture, map, "board-coverage-record 1\nimage\n", "x.cov: line 2"},
      {"bad option", fixture, map, "", "--goal-blocks", {"--goal-blocks", "120"}},
      {"bad reasons file", fixture, map, "", "reasons.txt: line 1", {"--reasons", dir_ + "/reasons.txt"}},
      {"a direction of a whole function", fixture, map, "", "directions.txt: line 2",
       {"--reasons", dir_ + "/directions.txt"}},
  };
  Put(dir_ + "/reasons.txt", "CoverageFixture.efi Classify+0x0 no separators\n");
  Put(dir_ + "/directions.txt", "# one\nCoverageFixture.efi | Classify+* taken | no such thing\n");
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes image, map, record and twin anew, so the damage of one case cannot cause
    // the error of the next.
    Put(dir_ + "/CoverageFixture.efi", c.image);
    if (c.map.empty())
      fs::remove(dir_ + "/CoverageFixture.map");
    else
      Put(dir_ + "/CoverageFixture.map", c.map);
    fs::remove(dir_ + "/records/x.cov");
    if (!c.record.empty()) Put(dir_ + "/records/x.cov", c.record);
    Put(dir_ + "/CoverageFixture.debug.efi", c.twin.empty() ? twin : c.twin);
    auto args = Args(dir_ + "/CoverageFixture.efi", c.sources);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testsupport::ProgramRun r = Run(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The folder is never removed between cases, so it must not have been made by this case or by
    // any before it.
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
  }
  // An output folder that cannot be made: exit 3.
  Put(dir_ + "/CoverageFixture.efi", fixture);
  Put(dir_ + "/CoverageFixture.map", map);
  fs::remove(dir_ + "/records/x.cov");
  Put(dir_ + "/out", "a file, not a folder");
  testsupport::ProgramRun r = Run(Args(dir_ + "/CoverageFixture.efi"));
  EXPECT_EQ(r.exit, 3) << r.err;
}

// A record must describe the image it names: a block or edge outside its
// code, or counts that add up past 2^64-1, are bad input naming the record;
// executed places the decoding does not know are counted, and a few listed.
TEST_F(CoverageCommand, RecordsAreCheckedAgainstTheImage) {
  const std::string image = dir_ + "/CoverageFixture.efi";
  std::string bytes = Slurp(image);
  // The size is written in decimal and the hash in hexadecimal without its 0x. Both come from the
  // real file, because a record with another hash would be left out as another build and its
  // blocks never checked.
  const std::string head = "board-coverage-record 1\nimage CoverageFixture.efi " + std::to_string(bytes.size()) + " " +
                           host::Hex(emu::ImageHash(std::vector<uint8_t>(bytes.begin(), bytes.end()))).substr(2) +
                           "\n";
  cov::ImageCode code = cov::AnalyseImage(image, emu::MapPathFor(image));
  ASSERT_EQ(code.code.size(), 1u);
  const auto [codeStart, codeEnd] = code.code.front();
  const cov::Function &entry = Named(code, "FixtureEntry");
  auto hex = [](uint64_t v) { return host::Hex(v).substr(2); };
  // A correct block line for the entry's first block, still lacking its count. The size is the
  // distance from the function's start to the block's end.
  const std::string entryBlock = "b " + hex(entry.rva) + " " + hex(entry.blocks[0].end - entry.rva);
  // The size ffffffff is the largest that 32 bits hold, so adding it to the start in 32 bits would
  // wrap round. The last case adds 1 to 2^64-1, and the message names b.cov because the sum fails
  // only when the second record is merged.
  struct Case {
    const char *what;
    std::vector<std::string> records;  // a.cov, b.cov, ...
    std::string message;
  } cases[] = {
      {"a block in data", {head + "b " + hex(codeEnd + 0x1000) + " 4 1\n"}, "lies outside the image's code"},
      {"a block over all the code", {head + "b " + hex(codeStart) + " ffffffff 1\n"},
       "the block at " + host::Hex(codeStart) + " (4294967295 bytes) lies outside the image's code"},
      {"a block in the headers", {head + "b 10 1 1\n"}, "the block at 0x10 (1 bytes) lies outside"},
      {"an edge out of the code", {head + entryBlock + " 1\ne " + hex(codeStart + 4) + " 3000 1\n"},
       "leaves the image's code"},
      {"counts that wrap", {head + entryBlock + " 18446744073709551615\n", head + entryBlock + " 1\n"},
       "b.cov: CoverageFixture.efi: the counts of the block at " + host::Hex(entry.rva)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ + "/records");
    fs::create_directories(dir_ + "/records");
    // Names the files by letter, a.cov and then b.cov, which is what the expected message of the
    // last case refers to.
    for (size_t i = 0; i < c.records.size(); i++)
      Put(dir_ + "/records/" + std::string(1, char('a' + i)) + ".cov", c.records[i]);
    testsupport::ProgramRun r = Run(Args(image));
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir_ + "/records/"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir_ + "/out"));
  }

  // A block of one byte at every place of the code: those where no decoded
  // instruction starts are strays, 20 listed and the rest counted.
  std::set<uint32_t> starts;
  for (auto &fn : code.functions)
    for (auto &ins : fn.instructions) starts.insert(ins.rva);
  std::string every = head;
  for (uint32_t rva = codeStart; rva < codeEnd; rva++) every += "b " + hex(rva) + " 1 1\n";
  fs::remove_all(dir_ + "/records");
  fs::create_directories(dir_ + "/records");
  Put(dir_ + "/records/a.cov", every);
  testsupport::ProgramRun r = Run(Args(image));
  EXPECT_EQ(r.exit, 1) << r.err;
  // Every byte of the code got a block, so the strays are the bytes where no instruction starts.
  // With 100 bytes and 30 instructions that is 70, of which 20 are listed and the last line says
  // 50 more.
  const size_t strays = codeEnd - codeStart - starts.size();
  ASSERT_GT(strays, 20u);
  size_t listed = 0;
  // Stepping at by one moves past the match just found, without which the search would return it
  // for ever.
  for (size_t at = 0; (at = r.out.find("  stray: ", at)) != std::string::npos; at++) listed++;
  EXPECT_EQ(listed, 20u) << r.out;
  EXPECT_NE(r.out.find("  and " + std::to_string(strays - 20) + " strays more\n"), std::string::npos) << r.out;
}

// No output replaces an input, whatever name reaches it: refused before
// anything is written, one line naming --out and the input.
TEST_F(CoverageCommand, OutputsNeverReplaceAnInput) {
  Put(dir_ + "/records/a.cov", emu::FormatRecords(RecordFixture({0, 200, 5})));
  const std::string image = dir_ + "/CoverageFixture.efi", out = dir_ + "/out";
  struct Case {
    const char *what;
    // Prepares the clash after the out folder has been made afresh. The three cases reach an input
    // by its own path, by a symbolic link and by a hard link, and for the links a comparison of
    // path names would notice nothing.
    std::function<void()> make;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"the reasons file is the last run's list",
       [&] { Put(out + "/unexecuted.txt", "# nothing\n"); },
       {"--reasons", out + "/unexecuted.txt"},
       out + "/unexecuted.txt is the input " + out + "/unexecuted.txt"},
      {"the table is a link to the map",
       [&] { fs::create_symlink(dir_ + "/CoverageFixture.map", out + "/coverage.txt"); },
       {},
       "coverage.txt is the input " + dir_ + "/CoverageFixture.map"},
      {"a listing is the record under another name",
       [&] {
         fs::create_directories(out + "/listing");
         fs::create_hard_link(dir_ + "/records/a.cov", out + "/listing/CoverageFixture.efi.lst");
       },
       {},
       "CoverageFixture.efi.lst is the input " + dir_ + "/records/a.cov"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    c.make();
    // Holds the content of every regular file in the work folder, inputs and prepared outputs
    // alike, so the check at the end shows that the refused run changed none of them.
    std::map<std::string, std::string> before;
    for (auto &e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) before[e.path().string()] = Slurp(e.path().string());
    auto args = Args(image);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testsupport::ProgramRun r = Run(args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("board-coverage: --out " + out + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message + "; the report would overwrite it"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (auto &[path, bytes] : before) EXPECT_EQ(Slurp(path), bytes) << path;
  }
}

// The table on a standard output that cannot take it is an output not written.
TEST_F(CoverageCommand, StandardOutputThatFailsIsExitStatus3) {
  Put(dir_ + "/records/a.cov", emu::FormatRecords(RecordFixture({0, 200, 5})));
  testsupport::RunOptions toFull;
  // Writing to /dev/full fails on Linux with "no space left on device", which gives a failing
  // output without filling a disk.
  toFull.stdoutPath = "/dev/full";
  // Both ways of printing are tried: the table after a full report, and the help text, which needs
  // no input.
  for (const std::vector<std::string> &args : {Args(dir_ + "/CoverageFixture.efi"), std::vector<std::string>{"--help"}}) {
    testsupport::ProgramRun r = testsupport::RunProgram(host::kBoardCoverage, args, toFull);
    EXPECT_EQ(r.exit, 3) << r.err;
    // Compares the whole error text, so a second message or a missing line end fails as well.
    EXPECT_EQ(r.err, "board-coverage: cannot write to standard output: No space left on device\n");
  }
}
