// `fwpack inspect` given damaged files: a message that names the fault and
// exit status 1, never a crash (the tool runs under the address sanitizer,
// so a read past a buffer would abort it instead).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "build_config.h"
#include "ffs.h"
#include "file_io.h"
#include "pe_image.h"

namespace {

struct InspectRun {
  int exitCode;
  std::string output;
};

InspectRun Inspect(const pe::Bytes &file, const std::string &name) {
  std::string path = (std::filesystem::temp_directory_path() / ("inspect_" + name + ".ffs")).string();
  fw::WriteOutput(path, file);
  FILE *p = popen((std::string(FWPACK) + " inspect " + path + " 2>&1").c_str(), "r");
  InspectRun run{-1, ""};
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) run.output.append(buffer, n);
  int status = pclose(p);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  std::filesystem::remove(path);
  return run;
}

// Makes both checksums right again, so that the fault under test is the one
// the inspection meets.
void FixChecksums(pe::Bytes &f) {
  f[16] = f[17] = 0;
  uint8_t state = f[23];
  f[23] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < fw::FFS_HEADER_SIZE; i++) sum = uint8_t(sum + f[i]);
  f[16] = uint8_t(-sum);
  f[23] = state;
  sum = 0;
  for (size_t i = fw::FFS_HEADER_SIZE; i < f.size(); i++) sum = uint8_t(sum + f[i]);
  f[17] = uint8_t(-sum);
}

size_t SectionAt(const fw::FfsFile &f, uint8_t type) {
  const fw::FfsSection *s = f.Find(type);
  if (!s) throw std::runtime_error("no such section");
  return s->offset;
}

struct Damage {
  const char *name;
  std::function<void(pe::Bytes &, const fw::FfsFile &)> apply;
  const char *message;
};

const Damage kDamage[] = {
    {"TruncatedHeader", [](pe::Bytes &b, const fw::FfsFile &) { b.resize(20); }, "truncated: 20 bytes"},
    {"TruncatedData", [](pe::Bytes &b, const fw::FfsFile &) { b.resize(b.size() - 100); },
     "are present (truncated)"},
    {"TrailingBytes", [](pe::Bytes &b, const fw::FfsFile &) { b.resize(b.size() + 8, 0); },
     "8 bytes follow the end of the file"},
    {"HeaderChecksum", [](pe::Bytes &b, const fw::FfsFile &) { b[3] ^= 0x10; }, "header checksum"},
    {"DataChecksum", [](pe::Bytes &b, const fw::FfsFile &) { b[b.size() - 3] ^= 0x01; }, "data checksum"},
    {"UnknownSectionType",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       b[SectionAt(f, fw::SECTION_USER_INTERFACE) + 3] = 0x7F;
       FixChecksums(b);
     },
     "unknown type 0x7F"},
    {"SectionRunsPastTheEnd",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       b[SectionAt(f, fw::SECTION_VERSION) + 1] = 0x10;
       FixChecksums(b);
     },
     "runs past the end of the file"},
    {"SectionShorterThanItsHeader",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       b[SectionAt(f, fw::SECTION_VERSION)] = 2;
       FixChecksums(b);
     },
     "shorter than its header"},
    {"DependencyOpcode",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PEI_DEPEX);
       b[s->offset + s->headerSize + s->content.size() - 1] = 0x42;
       FixChecksums(b);
     },
     "unknown opcode 0x42"},
    {"ImageHeaderOffset",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PE32);
       pe::Write32(b, s->offset + s->headerSize + 0x3C, 0x00FFFFF0);
       FixChecksums(b);
     },
     "(PE32): PE signature at offset 0xFFFFF0 runs past the end"},
    {"RelocationBlockSize",
     [](pe::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PE32);
       pe::Image img = pe::ParsePe(s->content);
       // The image runs in place, so an RVA is also its offset in the file.
       pe::Write32(b, s->offset + s->headerSize + img.Directory(pe::DIR_BASERELOC).rva + 4, 0xFFF0);
       FixChecksums(b);
     },
     "does not fit the directory"},
};

void PrintTo(const Damage &c, std::ostream *os) { *os << c.name; }

class DamagedFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsRejectedWithAMessageNamingTheFault) {
  pe::Bytes good = fw::ReadInput(IMAGE_DIR "/BoardInitPei.ffs");
  fw::FfsFile parsed = fw::ParseFfs(good);
  ASSERT_FALSE(parsed.Find(fw::SECTION_PE32) == nullptr || parsed.Find(fw::SECTION_PEI_DEPEX) == nullptr);
  ASSERT_NE(pe::ParsePe(parsed.Find(fw::SECTION_PE32)->content).Directory(pe::DIR_BASERELOC).size, 0u)
      << "the image has no relocations to damage";

  pe::Bytes bad = good;
  GetParam().apply(bad, parsed);
  InspectRun run = Inspect(bad, GetParam().name);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(GetParam().message), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Inspect, DamagedFile, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage> &info) { return info.param.name; });

TEST(Inspect, PrintsWhatASoundFileHolds) {
  InspectRun run = Inspect(fw::ReadInput(IMAGE_DIR "/BoardInitDxe.ffs"), "sound");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char *part : {"type DRIVER", "header checksum", "DXE_DEPEX",
                           "PE32+ machine 0x8664", "\"BoardInitDxe\""})
    EXPECT_NE(run.output.find(part), std::string::npos) << part << " missing from\n" << run.output;
}

}  // namespace
