// The debug twins beside the images: every loaded section the image's, the
// DWARF behind them, and what the twin builder and the twin check refuse.
#include <gtest/gtest.h>

#include <algorithm>

#include "build_config.h"
#include "host/build_paths.h"
#include "host/debug_twin.h"
#include "host/file_io.h"
#include "host/pe_image.h"
#include "twin_image.h"

namespace {

using host::Bytes;
using host::PeImage;
using host::PeSection;

const char *const kImages[] = {"BoardInitPei", "BoardInitDxe", "SetupItemDxe"};

PeImage Load(const std::string &path) { return host::ParsePe(host::ReadInput(path)); }
PeImage Image(const std::string &name) { return Load(std::string(host::kImageDir) + "/" + name + ".efi"); }
PeImage Twin(const std::string &name) { return Load(std::string(host::kImageDir) + "/" + name + ".debug.efi"); }
PeImage DebugLink(const std::string &name) { return Load(std::string(host::kFwDir) + "/" + name + ".debug.linked.efi"); }

// The section as it lies in memory once loaded.
Bytes Memory(const PeImage &image, const PeSection &s) {
  Bytes b(s.virtualSize, 0);
  for (uint32_t i = 0; i < s.virtualSize && i < s.rawSize; i++) b[i] = image.file[s.rawOffset + i];
  return b;
}

class TwinOf : public testing::TestWithParam<const char *> {};

TEST_P(TwinOf, HoldsEverySectionOfTheImageAtItsAddress) {
  PeImage image = Image(GetParam()), twin = Twin(GetParam());
  EXPECT_EQ(twin.machine, image.machine);
  EXPECT_EQ(twin.imageBase, image.imageBase);
  EXPECT_EQ(twin.entryPoint, image.entryPoint);
  ASSERT_GT(twin.sections.size(), image.sections.size());
  for (size_t i = 0; i < image.sections.size(); i++) {
    const PeSection &a = image.sections[i], &b = twin.sections[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.virtualAddress, a.virtualAddress);
    EXPECT_EQ(b.virtualSize, a.virtualSize);
    EXPECT_EQ(b.characteristics, a.characteristics);
    EXPECT_TRUE(Memory(twin, b) == Memory(image, a)) << "loaded bytes differ";
  }
  std::vector<std::string> debug;
  for (size_t i = image.sections.size(); i < twin.sections.size(); i++) {
    const PeSection &s = twin.sections[i];
    EXPECT_GE(s.virtualAddress, image.sizeOfImage) << s.name << " overlaps the image's memory";
    EXPECT_TRUE(s.characteristics & host::SCN_MEM_DISCARDABLE) << s.name;
    debug.push_back(s.name);
  }
  // Lines, types and variables, their strings, and the call frames.
  for (const char *needed : {".debug_abbrev", ".debug_info", ".debug_line", ".debug_str", ".debug_frame"})
    EXPECT_NE(std::find(debug.begin(), debug.end(), needed), debug.end()) << needed;
  // No debug directory: its record would name a file of this build tree.
  EXPECT_EQ(twin.Directory(host::DIR_DEBUG).size, 0u);
  EXPECT_NO_THROW(host::CheckDebugTwin(image, twin));
}

INSTANTIATE_TEST_SUITE_P(Images, TwinOf, testing::ValuesIn(kImages));

// A field of the twin's file changed, and what the check must then name.
TEST(DebugTwinCheck, RefusesATwinThatIsNotTheImage) {
  const PeImage image = Image("BoardInitDxe");
  const Bytes good = Twin("BoardInitDxe").file;
  const PeImage parsed = host::ParsePe(good);
  const PeSection &text = parsed.sections[0], &data = parsed.sections[1];
  const size_t table = parsed.sectionTableOffset, coff = parsed.peOffset + 4;
  struct Case {
    const char *what;
    std::function<void(Bytes &)> change;
    const char *field;
  } cases[] = {
      {"a code byte", [&](Bytes &f) { f[text.rawOffset + 0x20] ^= 1; }, ".text"},
      {"the last data byte from the file",
       [&](Bytes &f) { f[data.rawOffset + data.LoadedSize() - 1] ^= 0x80; }, ".data"},
      {"data moved up 16 bytes",
       [&](Bytes &f) { host::Write32(f, table + 40 + 12, data.virtualAddress + 0x10); }, ".data"},
      {"code one byte shorter", [&](Bytes &f) { host::Write32(f, table + 8, text.virtualSize - 1); }, ".text"},
      {"code writable", [&](Bytes &f) { host::Write32(f, table + 36, text.characteristics | host::SCN_MEM_WRITE); },
       ".text"},
      {"a debug section renamed", [&](Bytes &f) { f[table + 40 * parsed.sections.size() - 40] = 'X'; },
       nullptr},
      {"no debug sections", [&](Bytes &f) { host::Write16(f, coff + 2, uint16_t(image.sections.size())); },
       ".debug_info"},
      {"another entry point",
       [&](Bytes &f) { host::Write32(f, parsed.optionalHeaderOffset + 16, parsed.entryPoint + 1); },
       "AddressOfEntryPoint"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.change(bad);
    try {
      host::CheckDebugTwin(image, host::ParsePe(bad));
      ADD_FAILURE() << "accepted";
    } catch (const host::FormatError &e) {
      if (c.field) EXPECT_EQ(e.field, c.field) << e.what();
    }
  }
}

// The builder's own comparison: a debug link whose code or data is not the
// image's gives no twin, and the fault names the section and the image's RVA.
TEST(TwinBuilder, RefusesADebugLinkThatIsNotTheImagesCode) {
  for (const char *name : kImages) {
    SCOPED_TRACE(name);
    PeImage image = Image(name), link = DebugLink(name);
    EXPECT_NO_THROW(twin::MakeTwin(image, link));
    // The same byte of the image's code, wherever the debug link holds it.
    const PeSection &imageText = image.sections[0];
    auto linkText = std::find_if(link.sections.begin(), link.sections.end(),
                                 [](const PeSection &s) { return s.name == ".text"; });
    ASSERT_NE(linkText, link.sections.end());
    Bytes changed = link.file;
    const uint32_t at = 0x10;
    changed[linkText->rawOffset + at] ^= 0x01;
    try {
      twin::MakeTwin(image, host::ParsePe(changed));
      ADD_FAILURE() << "a changed code byte was accepted";
    } catch (const host::FormatError &e) {
      EXPECT_EQ(e.field, ".text") << e.what();
      EXPECT_EQ(e.offset, imageText.virtualAddress + at) << e.what();
    }
  }
  // Another image's debug link, and an image's own link without DWARF.
  EXPECT_THROW(twin::MakeTwin(Image("SetupItemDxe"), DebugLink("BoardInitDxe")), host::FormatError);
  EXPECT_THROW(twin::MakeTwin(Image("SetupItemDxe"), Load(std::string(host::kFwDir) + "/SetupItemDxe.linked.efi")), host::FormatError);
}

TEST(DebugTwinPath, IsBesideTheImage) {
  EXPECT_EQ(host::DebugTwinPath("build/images/BoardInitDxe.efi"), "build/images/BoardInitDxe.debug.efi");
  EXPECT_EQ(host::DebugTwinPath("dir/odd"), "dir/odd.debug.efi");
}

}  // namespace
