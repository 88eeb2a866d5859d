// The firmware files, TE image and descriptors the build hands to a platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "build_config.h"
#include "host/build_paths.h"
#include "depex.h"
#include "ffs.h"
#include "host/file_io.h"
#include "package.h"
#include "host/pe_image.h"

namespace {

// The reference points into the configuration table itself. An unknown name throws and so fails
// the test that asked for it.
const ModuleConfig &Config(const std::string &module) {
  for (const ModuleConfig &m : kModules)
    if (module == m.name) return m;
  throw std::invalid_argument("no module " + module);
}

host::Bytes Built(const std::string &file) { return host::ReadInput(std::string(host::kImageDir) + "/" + file); }

// Reads the low byte of each UTF-16 unit from a byte offset, which suits ASCII text only. It stops
// at the terminator or when less than a whole unit is left: 41 00 42 00 00 00 read from 0 gives
// "AB".
std::string Ascii(const host::Bytes &utf16, size_t from) {
  std::string s;
  for (size_t i = from; i + 1 < utf16.size() && utf16[i]; i += 2) s += char(utf16[i]);
  return s;
}

struct FileCase {
  const char *file;
  const char *module;
  bool te;
};

// The two BoardInitPei files share one configuration, so the TE form must carry the same GUID,
// dependency and names as the PE32 form.
const FileCase kFiles[] = {
    {"BoardInitPei.ffs", "BoardInitPei", false},
    {"BoardInitPei.te.ffs", "BoardInitPei", true},
    {"BoardInitDxe.ffs", "BoardInitDxe", false},
    {"SetupItemDxe.ffs", "SetupItemDxe", false},
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.file; }

class PackagedModule : public testing::TestWithParam<FileCase> {};

TEST_P(PackagedModule, CarriesTheImageItsNameAndItsDispatchCondition) {
  const FileCase &c = GetParam();
  const ModuleConfig &cfg = Config(c.module);
  bool peim = std::string(cfg.fileType) == "peim";
  fw::FfsFile f = fw::ParseFfs(Built(c.file));  // checks both checksums and every section

  EXPECT_EQ(host::ToString(f.name), cfg.fileGuid);
  EXPECT_EQ(f.type, peim ? fw::FV_FILETYPE_PEIM : fw::FV_FILETYPE_DRIVER);
  EXPECT_NE(f.attributes & fw::FFS_ATTRIB_CHECKSUM, 0);
  EXPECT_EQ(f.state, fw::FFS_STATE_COMPLETE);

  uint8_t depexType = peim ? fw::SECTION_PEI_DEPEX : fw::SECTION_DXE_DEPEX;
  uint8_t imageType = c.te ? fw::SECTION_TE : fw::SECTION_PE32;
  std::vector<uint8_t> types;
  // Alignment pads are left out, as they depend on the image's alignment. Comparing the whole list
  // then fixes the order of the rest and also catches a missing or repeated section.
  for (const fw::FfsSection &s : f.sections)
    if (s.type != fw::SECTION_RAW) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint8_t>{depexType, imageType, fw::SECTION_USER_INTERFACE,
                                         fw::SECTION_VERSION}));

  auto kind = peim ? fw::DepexKind::Pei : fw::DepexKind::Dxe;
  const fw::FfsSection *depex = f.Find(depexType);
  ASSERT_NE(depex, nullptr);
  // The section is held against the expression compiled here from the configuration and then
  // against the file the build wrote, so all three must agree.
  EXPECT_EQ(depex->content, fw::CompileDepex(cfg.depex, kind)) << fw::DecodeDepex(depex->content, kind);
  EXPECT_EQ(depex->content, Built(std::string(c.module) + ".depex"));

  const fw::FfsSection *image = f.Find(imageType);
  ASSERT_NE(image, nullptr);
  // A plain true or false keeps a mismatch from printing two whole images.
  EXPECT_TRUE(image->content == Built(std::string(c.module) + (c.te ? ".te" : ".efi")));
  EXPECT_EQ(Ascii(f.Find(fw::SECTION_USER_INTERFACE)->content, 0), c.module);
  // The text starts at 2, after the section's 16-bit build number.
  EXPECT_EQ(Ascii(f.Find(fw::SECTION_VERSION)->content, 2), FW_VERSION_STRING);

  if (peim) {
    // Wherever a volume puts the file, as its attributes allow, the image's
    // RVA 0 lands on its section alignment, so that it can run in place.
    host::PeImage pe = host::ParsePe(Built(std::string(c.module) + ".efi"));
    // A TE image drops the PE headers before the section table and puts its own header there, so
    // each later byte moves down by the difference. With the section table at 0x178 and a
    // 0x28-byte TE header the shift is 0x150.
    uint32_t shift = c.te ? pe.sectionTableOffset - uint32_t(host::TE_HEADER_SIZE) : 0;
    // A volume aligns the file's data, not its header, so the position counts from the end of the
    // file header. If the shift is the larger, the unsigned result wraps, which still leaves the
    // right remainder for a power-of-two alignment.
    size_t rva0 = image->offset + image->headerSize - f.headerSize - shift;
    EXPECT_EQ(fw::DataAlignment(f.attributes) % pe.sectionAlignment, 0u);
    EXPECT_EQ(rva0 % pe.sectionAlignment, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Firmware, PackagedModule, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase> &info) {
                           std::string n = info.param.file;
                           // Test names may not hold dots, which the file names do.
                           for (char &ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

TEST(TeImage, RunsAsThePeImageDoesWhereverItIsPlaced) {
  host::PeImage pe = host::ParsePe(Built("BoardInitPei.efi"));
  host::TeImage te = host::ParseTe(Built("BoardInitPei.te"));
  EXPECT_EQ(te.file.size(), pe.file.size() - te.Shift());
  EXPECT_EQ(te.machine, pe.machine);
  EXPECT_EQ(te.subsystem, pe.subsystem);
  EXPECT_EQ(te.fixups.size(), pe.fixups.size());

  // The first address puts RVA 0 at the linked base, so nothing is relocated; the other two make
  // the fixups count.
  for (uint64_t teAddress : {pe.imageBase + te.Shift(), uint64_t(0xFFF81028), uint64_t(0x00100008)}) {
    SCOPED_TRACE("TE header at " + host::Hex(teAddress));
    uint64_t base = teAddress - te.Shift();
    // The two buffers start at different places: RVA r lies at r in the loaded PE image but at r
    // less the shift in the TE image, whose first byte is its header.
    host::Bytes t = te.Load(teAddress), p = pe.Load(base);
    for (const host::PeSection &s : pe.sections)
      EXPECT_TRUE(std::equal(p.begin() + s.virtualAddress, p.begin() + s.virtualAddress + s.LoadedSize(),
                             t.begin() + (s.virtualAddress - te.Shift())))
          << s.name;
    // Where a PEI core enters a TE image.
    EXPECT_EQ(teAddress + host::TE_HEADER_SIZE + te.entryPoint - te.strippedSize, base + pe.entryPoint);
  }
}

class InPlacePackage : public testing::TestWithParam<bool> {};

// Rebased for a given flash address, the image bytes inside the file are
// already what a loader would produce there.
TEST_P(InPlacePackage, ImageIsReadyToRunAtTheFileFlashAddress) {
  bool te = GetParam();
  host::PeImage pe = host::ParsePe(Built("BoardInitPei.efi"));
  fw::PackageInput input;
  input.guid = *host::ParseGuid(Config("BoardInitPei").fileGuid);
  input.fileType = fw::FV_FILETYPE_PEIM;
  input.name = "BoardInitPei";
  input.version = FW_VERSION_STRING;
  input.depex = Built("BoardInitPei.depex");
  input.image = pe.file;
  input.te = te;
  // Takes the header's size off so that the file's data, from which alignment is counted, starts
  // at 0xFFF81000.
  input.xipBase = 0xFFF81000 - fw::FFS_HEADER_SIZE;

  fw::FfsFile f = fw::ParseFfs(fw::PackageModule(input));
  const fw::FfsSection *s = f.Find(te ? fw::SECTION_TE : fw::SECTION_PE32);
  ASSERT_NE(s, nullptr);
  // The flash address of the image's first byte. Taking the shift off gives the address of RVA 0,
  // which is the base the image has to be linked for.
  uint64_t at = *input.xipBase + s->offset + s->headerSize;
  uint32_t shift = te ? pe.sectionTableOffset - uint32_t(host::TE_HEADER_SIZE) : 0;
  uint64_t base = at - shift;
  EXPECT_EQ(base % pe.sectionAlignment, 0u);

  // The image as linked, loaded at that base, is the yardstick. The header of the packaged image
  // must name the same base, or a later loader would relocate it a second time.
  host::Bytes expected = pe.Load(base);
  uint64_t linkedBase = te ? host::ParseTe(s->content).imageBase : host::ParsePe(s->content).imageBase;
  EXPECT_EQ(linkedBase, base);
  for (const host::PeSection &sec : pe.sections) {
    // The packaged image is read at its file offsets and the loaded one at its RVAs, so the two
    // sides need different starting points.
    auto inFile = s->content.begin() + (sec.rawOffset - shift);
    EXPECT_TRUE(std::equal(inFile, inFile + sec.LoadedSize(), expected.begin() + sec.virtualAddress))
        << sec.name;
  }

  // Eight bytes further on, RVA 0 no longer falls on the section alignment, and the packager must
  // refuse the address.
  input.xipBase = *input.xipBase + 8;
  EXPECT_THROW(fw::PackageModule(input), std::invalid_argument) << "misaligned flash address accepted";
}

INSTANTIATE_TEST_SUITE_P(Forms, InPlacePackage, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "TE" : "PE32"; });

// A platform build reads the descriptor: it must name this module's GUID and
// files that are there.
TEST(Descriptor, NamesTheModuleAndItsFiles) {
  for (const ModuleConfig &m : kModules) {
    SCOPED_TRACE(m.name);
    std::ifstream in(std::string(host::kImageDir) + "/" + std::string(m.name) + ".inf");
    ASSERT_TRUE(in) << "no descriptor";
    std::map<std::string, std::string> defines;
    std::vector<std::string> binaries;
    for (std::string line; std::getline(in, line);) {
      // A line of spaces only becomes empty here and is then skipped with the comments and section
      // headings.
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty() || line[0] == '#' || line[0] == '[') continue;
      // The key ends at the first space, so keys padded to a column still match. A line with " = "
      // counts as a definition even if it also holds a bar.
      if (size_t eq = line.find(" = "); eq != std::string::npos)
        defines[line.substr(0, line.find(' '))] = line.substr(eq + 3);
      else if (size_t bar = line.find('|'); bar != std::string::npos)
        binaries.push_back(line.substr(bar + 1, line.find('|', bar + 1) - bar - 1));
    }
    // A key the descriptor lacks reads as an empty string and so shows up as a mismatch.
    EXPECT_EQ(defines["BASE_NAME"], m.name);
    EXPECT_EQ(defines["FILE_GUID"], m.fileGuid);
    EXPECT_EQ(defines["MODULE_TYPE"], std::string(m.fileType) == "peim" ? "PEIM" : "DXE_DRIVER");
    ASSERT_EQ(binaries.size(), 2u);
    for (const std::string &file : binaries)
      EXPECT_TRUE(std::filesystem::exists(std::string(host::kImageDir) + "/" + file)) << file;
    EXPECT_EQ(host::ToString(fw::ParseFfs(Built(std::string(m.name) + ".ffs")).name), defines["FILE_GUID"]);
  }
}

}  // namespace
