// The three firmware images as a platform's core loads them.
#include <gtest/gtest.h>

#include "host/build_paths.h"
#include "host/file_io.h"
#include "host/pe_image.h"

namespace {

struct ImageCase {
  const char *name;
  uint16_t machine;
  bool pe32plus;
  bool executesInPlace;
};

const ImageCase kImages[] = {
    {"BoardInitPei", host::MACHINE_I386, false, true},
    {"BoardInitDxe", host::MACHINE_X64, true, false},
    {"SetupItemDxe", host::MACHINE_X64, true, false},
};

void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

host::PeImage Load(const std::string &path) { return host::ParsePe(host::ReadInput(path)); }

class BuiltImage : public testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override { image = Load((std::string(host::kImageDir) + "/") + GetParam().name + ".efi"); }
  host::PeImage image;
};

TEST_P(BuiltImage, IsABootServiceDriverForItsMachine) {
  EXPECT_EQ(image.machine, GetParam().machine);
  EXPECT_EQ(image.pe32plus, GetParam().pe32plus);
  EXPECT_EQ(image.subsystem, host::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  for (unsigned dir : {host::DIR_IMPORT, host::DIR_IAT, host::DIR_DELAY_IMPORT})
    EXPECT_EQ(image.Directory(dir).size, 0u) << "import directory " << dir;
  // A core or volume tool places the image anywhere; nothing may forbid it.
  EXPECT_EQ(image.characteristics & host::FILE_RELOCS_STRIPPED, 0);
}

TEST_P(BuiltImage, EntryPointLiesInCode) {
  const host::PeSection *s = image.SectionAt(image.entryPoint);
  ASSERT_NE(s, nullptr) << "entry " << host::Hex(image.entryPoint) << " is in no section";
  EXPECT_TRUE(s->IsCode() && s->Executable()) << s->name;
  EXPECT_LT(image.entryPoint - s->virtualAddress, s->LoadedSize());
}

TEST_P(BuiltImage, NoSectionIsBothWritableAndExecutable) {
  for (const host::PeSection &s : image.sections)
    EXPECT_FALSE(s.Writable() && s.Executable()) << s.name;
}

TEST_P(BuiltImage, LayoutSuitsHowItRuns) {
  EXPECT_EQ(image.fileAlignment, 32u);
  if (!GetParam().executesInPlace) {
    // Page-aligned sections let a core map code and data with different rights.
    EXPECT_EQ(image.sectionAlignment, 4096u);
    return;
  }
  // In flash the file is the memory image: every byte where the loader would
  // put it, and nothing that a loader would have to zero.
  EXPECT_EQ(image.sectionAlignment, image.fileAlignment);
  EXPECT_EQ(image.sizeOfUninitializedData, 0u);
  for (const host::PeSection &s : image.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.rawOffset, s.virtualAddress);
    EXPECT_LE(s.virtualSize, s.rawSize);
    EXPECT_EQ(s.characteristics & host::SCN_CNT_UNINITIALIZED_DATA, 0u);
  }
}

// The linker resolved every absolute address of the second link for its own
// base. Relocating the image there must give that link byte for byte; an
// address without a base relocation keeps the first base and differs.
TEST_P(BuiltImage, BaseRelocationsCoverEveryAbsoluteAddress) {
  host::PeImage other = Load((std::string(host::kFwDir) + "/") + GetParam().name + ".altbase.efi");
  ASSERT_NE(image.imageBase, other.imageBase);
  ASSERT_EQ(image.sizeOfImage, other.sizeOfImage);
  ASSERT_EQ(image.sections.size(), other.sections.size());

  bool holdsAddresses = false;
  for (size_t i = 0; i < image.sections.size(); i++) {
    const host::PeSection &a = image.sections[i], &b = other.sections[i];
    ASSERT_TRUE(a.name == b.name && a.virtualAddress == b.virtualAddress && a.rawSize == b.rawSize)
        << "the two links laid out " << a.name << " differently";
    holdsAddresses |= !std::equal(image.file.begin() + a.rawOffset,
                                  image.file.begin() + a.rawOffset + a.LoadedSize(),
                                  other.file.begin() + b.rawOffset);
  }
  if (holdsAddresses) EXPECT_FALSE(image.fixups.empty()) << "absolute addresses but no base relocations";

  uint64_t third = GetParam().pe32plus ? 0x0000000123450000ull : 0x00050000ull;
  for (uint64_t base : {other.imageBase, image.imageBase, third}) {
    SCOPED_TRACE("loaded at " + host::Hex(base));
    host::Bytes a = image.Load(base), b = other.Load(base);
    for (const host::PeSection &s : image.sections) {
      auto first = a.begin() + s.virtualAddress, last = first + s.LoadedSize();
      auto diff = std::mismatch(first, last, b.begin() + s.virtualAddress);
      EXPECT_TRUE(diff.first == last)
          << s.name << " differs at RVA " << host::Hex(uint32_t(diff.first - a.begin()));
    }
  }
}

// A DXE image is the linker's output with the DOS program cut out: loaded,
// it must be the linker's image section for section.
TEST_P(BuiltImage, CompactedHeadersLoadLikeTheLinkedImage) {
  if (GetParam().executesInPlace) {
    EXPECT_EQ(image.file, host::ReadInput((std::string(host::kFwDir) + "/") + GetParam().name + ".linked.efi"));
    return;
  }
  host::PeImage linked = Load((std::string(host::kFwDir) + "/") + GetParam().name + ".linked.efi");
  EXPECT_EQ(image.peOffset, 64u);
  EXPECT_LT(image.file.size(), linked.file.size());
  EXPECT_EQ(image.sizeOfHeaders % image.fileAlignment, 0u);
  ASSERT_EQ(image.sizeOfImage, linked.sizeOfImage);
  EXPECT_EQ(image.entryPoint, linked.entryPoint);
  ASSERT_EQ(image.sections.size(), linked.sections.size());
  host::Bytes a = image.Load(0x10000000), b = linked.Load(0x10000000);
  for (size_t i = 0; i < image.sections.size(); i++) {
    const host::PeSection &s = image.sections[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.virtualAddress, linked.sections[i].virtualAddress);
    EXPECT_EQ(s.LoadedSize(), linked.sections[i].LoadedSize());
    EXPECT_TRUE(std::equal(a.begin() + s.virtualAddress, a.begin() + s.virtualAddress + s.virtualSize,
                           b.begin() + s.virtualAddress));
  }
}

INSTANTIATE_TEST_SUITE_P(Firmware, BuiltImage, testing::ValuesIn(kImages),
                         [](const testing::TestParamInfo<ImageCase> &info) { return info.param.name; });

}  // namespace
