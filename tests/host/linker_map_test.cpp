// The linker-map reader: what it makes of lld-link's map, and bad lines read
// strictly (one error naming the line) and leniently (skipped).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/format_error.h"
#include "host/linker_map.h"

namespace {

using host::MapLine;
using host::MapMode;
using Kind = host::MapLine::Kind;

const std::string kHeader = "Address  Size     Align Out     In      Symbol\n";

// Laid out as lld-link writes it: names after the alignment and one space,
// input sections indented by 8, symbols by 16.
const std::string kMap = kHeader +
                         "00000220 00000724  4096 .text\n"
                         "00000220 00000014     1         /b/fw/Pei.lto.obj:(.text)\n"
                         "00000220 00000000     0                 unsigned int __cdecl GetBoardValue(unsigned int)\n"
                         "00000234 0000013b     1         /b/fw/Pei.lto.obj:(.text)\r\n"
                         "00000234 00000000     0                 _BoardInitPeiEntry\n"
                         "\n"
                         "00001000 00000010  4096 .rdata\n"
                         "00001000 00000010     4         /b/fw/Pei.lto.obj:(.rdata)\n"
                         "00001000 00000000     0                 struct EFI_GUID const gGuid";

TEST(LinkerMap, ReadsSectionsInputSectionsAndSymbolsInMapOrder) {
  for (MapMode mode : {MapMode::Strict, MapMode::Lenient}) {
    std::vector<MapLine> lines = host::ParseLinkerMap(kMap, mode);
    struct Want {
      Kind kind;
      uint64_t address;
      uint32_t size;
      const char *name, *section;
      size_t line;
    } want[] = {
        {Kind::OutputSection, 0x220, 0x724, ".text", ".text", 2},
        {Kind::InputSection, 0x220, 0x14, "/b/fw/Pei.lto.obj:(.text)", ".text", 3},
        {Kind::Symbol, 0x220, 0, "unsigned int __cdecl GetBoardValue(unsigned int)", ".text", 4},
        {Kind::InputSection, 0x234, 0x13b, "/b/fw/Pei.lto.obj:(.text)", ".text", 5},
        {Kind::Symbol, 0x234, 0, "_BoardInitPeiEntry", ".text", 6},
        {Kind::OutputSection, 0x1000, 0x10, ".rdata", ".rdata", 8},
        {Kind::InputSection, 0x1000, 0x10, "/b/fw/Pei.lto.obj:(.rdata)", ".rdata", 9},
        {Kind::Symbol, 0x1000, 0, "struct EFI_GUID const gGuid", ".rdata", 10},
    };
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); i++) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(lines[i].kind, want[i].kind);
      EXPECT_EQ(lines[i].address, want[i].address);
      EXPECT_EQ(lines[i].size, want[i].size);
      EXPECT_EQ(lines[i].name, want[i].name);
      EXPECT_EQ(lines[i].section, want[i].section);
      EXPECT_EQ(lines[i].line, want[i].line);
    }
  }
}

// Strictly, the first bad line is the error (its line, field and the offset
// of the line set); leniently, it is skipped and the lines around it are read.
TEST(LinkerMap, BadLinesAreAnErrorStrictlyAndSkippedLeniently) {
  const std::string section = "00000220 00000724  4096 .text\n";
  const std::string symbol = "00000220 00000000     0                 Entry\n";
  struct Case {
    std::string text;
    size_t line;
    uint64_t offset;
    const char *field, *message;
    size_t lenientLines;
  } cases[] = {
      {"", 1, 0, "header", "line 1: the file is empty, not a linker map", 0},
      {"just some text\n" + section, 1, 0, "header",
       "line 1: no linker map: the first line is not 'Address Size Align Out In Symbol'", 1},
      {kHeader + section + "nonsense here\n" + symbol, 3, kHeader.size() + section.size(), "map line",
       "line 3: not a map line (address, size, alignment and a name expected)", 2},
      {kHeader + "-0000220 00000724  4096 .text\n" + symbol, 2, kHeader.size(), "map line",
       "line 2: not a map line (address, size, alignment and a name expected)", 1},
      {kHeader + section + "00000220 10000000000  4096 .big\n" + symbol, 3, kHeader.size() + section.size(), "size",
       "line 3: size 0x10000000000 is larger than any image", 2},
      {kHeader + "00000220 00000724  4096    \n" + symbol, 2, kHeader.size(), "name",
       "line 2: no name after the alignment", 1},
      {kHeader + section + "00001000 00000010  4096 " + std::string(65, 'S') + "\n" + symbol, 3,
       kHeader.size() + section.size(), "name",
       "line 3: an output section name of 65 characters, more than the 64 a section's can have", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    try {
      host::ParseLinkerMap(c.text, MapMode::Strict);
      ADD_FAILURE() << "read strictly";
    } catch (const host::FormatError &e) {
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.offset, c.offset);
      EXPECT_EQ(e.field, c.field);
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(e.file.empty());
    }
    std::vector<MapLine> lines = host::ParseLinkerMap(c.text, MapMode::Lenient);
    EXPECT_EQ(lines.size(), c.lenientLines);
    if (c.lenientLines == 2) {
      EXPECT_EQ(lines[0].kind, Kind::OutputSection);
      EXPECT_EQ(lines[1].name, "Entry");
      EXPECT_EQ(lines[1].section, ".text");
    }
  }
}

}  // namespace
