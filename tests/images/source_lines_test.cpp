// The source-line reader (host/source_lines.h) on the build's debug twins:
// for every byte of their code the same frames as LLVM's symbolizer gives,
// and damaged DWARF refused with a fault naming its section.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "host/pe_image.h"
#include "host/source_lines.h"

namespace {

using host::Bytes;
using host::SourceFrame;
using host::SourceLines;

struct Twin {
  const char *name;
};

host::PeImage LoadTwin(const std::string &name) {
  return host::ParsePe(host::ReadInput(std::string(host::kImageDir) + "/" + name + ".debug.efi"));
}

// llvm-symbolizer's frames for each address, innermost first, in our form:
// its "./" before relative names dropped, "??" as nothing.
std::vector<std::vector<SourceFrame>> Symbolize(const std::string &twin, uint64_t base,
                                                const std::vector<uint32_t> &rvas) {
  // The process id keeps the cases apart when they run as separate processes at the same time.
  std::string list = testing::TempDir() + "addresses." + std::to_string(getpid());
  {
    // The inner block closes the stream, so the whole list is on disk before the symbolizer reads
    // it.
    std::ofstream out(list);
    for (uint32_t rva : rvas) out << "0x" << std::hex << base + rva << "\n";
  }
  // The addresses go in through standard input, as one for each byte of code would be far too many
  // for a command line.
  std::string command = "llvm-symbolizer --obj=" + twin + " --inlining --functions=short <" + list;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The pipe has been read to its end by now, so the symbolizer can finish by itself. A tool that
  // is missing or fails gives a nonzero status and fails the test here.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
  std::remove(list.c_str());

  // One group for each address, starting with the first. A blank line ends a group and opens the
  // next, so the blank line after the last address leaves an empty group too many, which is
  // dropped at the end.
  std::vector<std::vector<SourceFrame>> out(1);
  std::istringstream lines(text);
  std::string function, where;
  while (std::getline(lines, function)) {
    if (function.empty()) {
      out.emplace_back();
      continue;
    }
    std::getline(lines, where);
    // FILE:LINE:COLUMN
    size_t column = where.rfind(':'), line = where.rfind(':', column - 1);
    std::string file = where.substr(0, line);
    // Without a file there is no frame, so an address with no line information keeps an empty
    // group. A known file with an unknown function stays, with an empty name.
    if (file == "??") continue;
    if (file.rfind("./", 0) == 0) file = file.substr(2);
    out.back().push_back({function == "??" ? "" : function, file,
                          uint32_t(std::stoul(where.substr(line + 1, column - line - 1)))});
  }
  while (!out.empty() && out.back().empty() && out.size() > rvas.size()) out.pop_back();
  return out;
}

class TwinLines : public testing::TestWithParam<const char *> {};

TEST_P(TwinLines, EveryCodeByteAsLlvmsSymbolizerReadsIt) {
  host::PeImage twin = LoadTwin(GetParam());
  SourceLines lines = SourceLines::Read(twin);
  ASSERT_FALSE(lines.Lines().empty());
  std::vector<uint32_t> rvas;
  for (const host::PeSection &s : twin.sections)
    if (s.IsCode())
      for (uint32_t i = 0; i < s.virtualSize; i++) rvas.push_back(s.virtualAddress + i);
  auto expected = Symbolize(std::string(host::kImageDir) + "/" + GetParam() + ".debug.efi", twin.imageBase, rvas);
  // Both lists are read with one index below, so a different length has to stop the test.
  ASSERT_EQ(expected.size(), rvas.size());
  size_t differences = 0, inlined = 0;
  for (size_t i = 0; i < rvas.size(); i++) {
    std::vector<SourceFrame> got = lines.FramesAt(rvas[i]);
    inlined += got.size() > 1;
    // Each difference is counted, but just the first five are described, so that one systematic
    // error does not flood the log.
    if (got != expected[i] && ++differences <= 5) {
      ADD_FAILURE() << "RVA " << host::Hex(rvas[i]) << ": " << got.size() << " frames, llvm-symbolizer "
                    << expected[i].size() << (got.empty() ? "" : ", first " + got[0].function + " " + got[0].file +
                                                                     ":" + std::to_string(got[0].line));
    }
  }
  EXPECT_EQ(differences, 0u);
  // Agreement alone would prove little about inlining if no address had more than one frame.
  EXPECT_GT(inlined, 0u) << "no inlined code found";
}

INSTANTIATE_TEST_SUITE_P(Images, TwinLines, testing::Values("BoardInitPei", "BoardInitDxe", "SetupItemDxe"));

// BoardInitDxe's debug sections with one change, and the section the fault must name.
TEST(SourceLinesReader, RefusesDamagedDwarf) {
  host::PeImage twin = LoadTwin("BoardInitDxe");
  std::map<std::string, Bytes> good;
  for (const host::PeSection &s : twin.sections)
    if (s.name.rfind(".debug_", 0) == 0)
      good[s.name] = Bytes(twin.file.begin() + s.rawOffset, twin.file.begin() + s.rawOffset + s.LoadedSize());
  // The offsets are those of the DWARF headers: a unit or line table starts with a four-byte
  // length, where 0xffffffff announces the 64-bit format, and the unit's version follows at 4.
  struct Case {
    const char *what;
    std::function<void(std::map<std::string, Bytes> &)> change;
    const char *section;
  } cases[] = {
      {"first unit's length past the section", [](auto &s) { host::Write32(s[".debug_info"], 0, 0x00ffffff); },
       ".debug_info"},
      {"unit of DWARF 5", [](auto &s) { host::Write16(s[".debug_info"], 4, 5); }, ".debug_info"},
      {"abbreviations cut in the middle", [](auto &s) { s[".debug_abbrev"].resize(s[".debug_abbrev"].size() / 2); },
       ".debug_abbrev"},
      {"line tables cut to their first header", [](auto &s) { s[".debug_line"].resize(20); }, ".debug_line"},
      {"no strings", [](auto &s) { s.erase(".debug_str"); }, ".debug_str"},
      {"a 64-bit line table", [](auto &s) { host::Write32(s[".debug_line"], 0, 0xffffffff); }, ".debug_line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one change does not carry over into the next.
    auto sections = good;
    c.change(sections);
    try {
      SourceLines::Parse(sections, twin.imageBase, twin.sizeOfImage);
      ADD_FAILURE() << "accepted";
    } catch (const host::FormatError &e) {
      // The fault's field must be the section's name. An exception of another type is not caught
      // here and fails the test.
      EXPECT_EQ(e.field, c.section) << e.what();
    }
  }
  // Without .debug_info there is nothing to read, which is no fault.
  good.erase(".debug_info");
  EXPECT_TRUE(SourceLines::Parse(good, twin.imageBase, twin.sizeOfImage).Lines().empty());
}

TEST(SourceLinesReader, NormalPath) {
  // A ".." removes the directory before it. At the start of a relative path there is none to
  // remove, so it stays, while at the root it is dropped. A lone "." does not become empty.
  const std::pair<const char *, const char *> cases[] = {
      {"./dxe/board/board_init_dxe.cpp", "dxe/board/board_init_dxe.cpp"},
      {"./include/uefi/../board/guids.h", "include/board/guids.h"},
      {"/work/./src//a.cpp", "/work/src/a.cpp"},
      {"../outside/a.h", "../outside/a.h"},
      {"/../a", "/a"},
      {".", "."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(host::NormalPath(in), out) << in;
}

}  // namespace
