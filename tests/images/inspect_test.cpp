// `fwpack inspect` given damaged files: a message that names the fault and
// exit status 1, never a crash (the tool runs under the address sanitizer,
// so a read past a buffer would abort it instead).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "host/build_paths.h"
#include "ffs.h"
#include "host/file_io.h"
#include "host/pe_image.h"
#include "tests/support/run_program.h"

namespace {

using InspectRun = testsupport::ProgramRun;

// fwpack inspect OPTIONS FILE, its standard error after its standard output as a shell's 2>&1 shows them.
InspectRun Inspect(const host::Bytes &file, const std::string &name, const std::string &options = "") {
  // The process id and the case name keep test processes that run at the same time from writing
  // over each other's file.
  std::string path = (std::filesystem::temp_directory_path() / ("inspect_" + std::to_string(getpid()) + "_" + name + ".ffs")).string();
  host::WriteOutput(path, file);
  std::vector<std::string> args = testsupport::Words("inspect " + options);
  // The path is added after the options have been split into words, so it stays one argument even
  // if the temporary directory's name holds a space.
  args.push_back(path);
  testsupport::RunOptions merged;
  merged.mergeOutput = true;
  InspectRun run = testsupport::RunProgram(host::kFwpack, args, merged);
  std::filesystem::remove(path);
  return run;
}

// Makes both checksums right again, so that the fault under test is the one
// the inspection meets.
void FixChecksums(host::Bytes &f) {
  // The header sum counts both checksum bytes and the state byte as zero, so all three are cleared
  // before it is taken and the state is put back afterwards. Setting the data checksum first would
  // spoil the header sum. The file must hold at least a whole header.
  f[16] = f[17] = 0;
  uint8_t state = f[23];
  f[23] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < fw::FFS_HEADER_SIZE; i++) sum = uint8_t(sum + f[i]);
  // The stored byte brings the sum to zero modulo 256: if the header adds up to 0xF0, the checksum
  // is 0x10, and together they make 0x100, which is 0 in eight bits. The data checksum below works
  // the same way on the bytes after the header.
  f[16] = uint8_t(-sum);
  f[23] = state;
  sum = 0;
  for (size_t i = fw::FFS_HEADER_SIZE; i < f.size(); i++) sum = uint8_t(sum + f[i]);
  f[17] = uint8_t(-sum);
}

// Offset in the file of the section's header, not of its content. A type the file lacks throws,
// which fails the test, where a null pointer would crash it.
size_t SectionAt(const fw::FfsFile &f, uint8_t type) {
  const fw::FfsSection *s = f.Find(type);
  if (!s) throw std::runtime_error("no such section");
  return s->offset;
}

// One way to spoil a sound file. The function gets the bytes to change and the parse of the file
// before the change, so its offsets hold whatever it writes. The message need only appear
// somewhere in the tool's output.
struct Damage {
  const char *name;
  std::function<void(host::Bytes &, const fw::FfsFile &)> apply;
  const char *message;
};

// The first five cases leave the checksums alone: three change the file's length and two make a
// checksum wrong. The others change bytes that a checksum covers and so end with FixChecksums;
// without it the inspection would report the checksum and not the fault meant.
const Damage kDamage[] = {
    {"TruncatedHeader", [](host::Bytes &b, const fw::FfsFile &) { b.resize(20); }, "truncated: 20 bytes"},
    {"TruncatedData", [](host::Bytes &b, const fw::FfsFile &) { b.resize(b.size() - 100); },
     "are present (truncated)"},
    {"TrailingBytes", [](host::Bytes &b, const fw::FfsFile &) { b.resize(b.size() + 8, 0); },
     "8 bytes follow the end of the file"},
    {"HeaderChecksum", [](host::Bytes &b, const fw::FfsFile &) { b[3] ^= 0x10; }, "header checksum"},
    {"DataChecksum", [](host::Bytes &b, const fw::FfsFile &) { b[b.size() - 3] ^= 0x01; }, "data checksum"},
    {"UnknownSectionType",
     [](host::Bytes &b, const fw::FfsFile &f) {
       // A section header starts with a three-byte little-endian size, and the type is the byte
       // after it, at 3.
       b[SectionAt(f, fw::SECTION_USER_INTERFACE) + 3] = 0x7F;
       FixChecksums(b);
     },
     "unknown type 0x7F"},
    {"SectionRunsPastTheEnd",
     [](host::Bytes &b, const fw::FfsFile &f) {
       // The middle byte of the size: 0x10 there makes the section claim at least 0x1000 bytes,
       // 4096, though it holds just a short version string near the end of the file.
       b[SectionAt(f, fw::SECTION_VERSION) + 1] = 0x10;
       FixChecksums(b);
     },
     "runs past the end of the file"},
    {"SectionShorterThanItsHeader",
     [](host::Bytes &b, const fw::FfsFile &f) {
       // The low byte of the size. For so short a section the two upper bytes are zero, so the
       // whole size becomes 2, less than the four bytes of the header itself.
       b[SectionAt(f, fw::SECTION_VERSION)] = 2;
       FixChecksums(b);
     },
     "shorter than its header"},
    {"DependencyOpcode",
     [](host::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PEI_DEPEX);
       // The last content byte is the END opcode that closes the expression, so the decoder reads
       // 0x42 as an opcode. A byte further in could belong to a GUID operand, where every value is
       // allowed.
       b[s->offset + s->headerSize + s->content.size() - 1] = 0x42;
       FixChecksums(b);
     },
     "unknown opcode 0x42"},
    {"ImageHeaderOffset",
     [](host::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PE32);
       // The DOS header holds the offset of the PE signature at 0x3C. The new value lies far past
       // the end of the image, and the message must repeat it.
       host::Write32(b, s->offset + s->headerSize + 0x3C, 0x00FFFFF0);
       FixChecksums(b);
     },
     "(PE32): PE signature at offset 0xFFFFF0 runs past the end"},
    {"RelocationBlockSize",
     [](host::Bytes &b, const fw::FfsFile &f) {
       const fw::FfsSection *s = f.Find(fw::SECTION_PE32);
       // A relocation block starts with its page's RVA, four bytes, and then its own size, hence
       // the 4 added below. 0xFFF0 is a multiple of four, so the size is wrong by its length and
       // not by its alignment.
       host::PeImage img = host::ParsePe(s->content);
       // The image runs in place, so an RVA is also its offset in the file.
       host::Write32(b, s->offset + s->headerSize + img.Directory(host::DIR_BASERELOC).rva + 4, 0xFFF0);
       FixChecksums(b);
     },
     "does not fit the directory"},
};

// GoogleTest finds this overload by the argument's type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Damage &c, std::ostream *os) { *os << c.name; }

class DamagedFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, IsRejectedWithAMessageNamingTheFault) {
  host::Bytes good = host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.ffs");
  fw::FfsFile parsed = fw::ParseFfs(good);
  // The damage functions use the result of Find without a check, so a build without these sections
  // has to stop here. The relocation directory is checked next for the same reason: with none,
  // that case would write over unrelated bytes.
  ASSERT_FALSE(parsed.Find(fw::SECTION_PE32) == nullptr || parsed.Find(fw::SECTION_PEI_DEPEX) == nullptr);
  ASSERT_NE(host::ParsePe(parsed.Find(fw::SECTION_PE32)->content).Directory(host::DIR_BASERELOC).size, 0u)
      << "the image has no relocations to damage";

  // The damage goes into a copy, while the parse passed along still describes the sound file.
  host::Bytes bad = good;
  GetParam().apply(bad, parsed);
  InspectRun run = Inspect(bad, GetParam().name);
  EXPECT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
}

// The case's name becomes part of the test's name, so it may hold just letters, digits and
// underscores and must be unique in its table.
INSTANTIATE_TEST_SUITE_P(Inspect, DamagedFile, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage> &info) { return info.param.name; });

// Files whose layout is sound but that a firmware core would refuse.
struct Sec {
  uint8_t type;
  host::Bytes content;
};

// The sections of a built file other than its alignment pad.
std::vector<Sec> Sections(const char *file) {
  // The sections stay in file order. The dependency cases below rely on it: they take the first
  // one to be the dependency expression.
  std::vector<Sec> out;
  for (const fw::FfsSection &s : fw::ParseFfs(host::ReadInput(std::string(host::kImageDir) + "/" + std::string(file))).sections)
    if (s.type != fw::SECTION_RAW) out.push_back({s.type, s.content});
  return out;
}

// Puts the sections into a new file in the order given, with checksums to match, so that a
// missing, second or misplaced section is the sole fault. The GUID is the same for each case, as
// none of them turns on it.
host::Bytes Build(const std::vector<Sec> &sections, uint8_t fileType) {
  fw::FfsBuilder b;
  for (const Sec &s : sections) b.Add(s.type, s.content);
  return b.Finish(*host::ParseGuid("2E85D0D4-DB88-4D74-8CC8-B34B9A71953A"), fileType);
}

// Takes the list by value, so the caller's stays whole, and drops each section of the type while
// the rest keep their order.
std::vector<Sec> Without(std::vector<Sec> s, uint8_t type) {
  s.erase(std::remove_if(s.begin(), s.end(), [&](const Sec &x) { return x.type == type; }), s.end());
  return s;
}

std::vector<Sec> With(std::vector<Sec> s, Sec extra) {
  s.push_back(std::move(extra));
  return s;
}

// The reference points into the vector, so it must not be used after a section is added or
// removed. The first section of the type is the one returned.
host::Bytes &Content(std::vector<Sec> &s, uint8_t type) {
  for (Sec &x : s)
    if (x.type == type) return x.content;
  throw std::runtime_error("no such section");
}

// The PEIM with a field of its PE32 image changed.
host::Bytes PeimWithImageField(size_t (*field)(const host::PeImage &), uint32_t value, unsigned width) {
  std::vector<Sec> s = Sections("BoardInitPei.ffs");
  host::Bytes &image = Content(s, fw::SECTION_PE32);
  // The place of a field depends on where this image's PE header lies, so it is worked out from
  // the sound image before the write changes it.
  size_t at = field(host::ParsePe(image));
  // The width must be that of the field: a four-byte write to the two-byte machine or subsystem
  // field would also change the field after it.
  width == 2 ? host::Write16(image, at, uint16_t(value)) : host::Write32(image, at, value);
  return Build(s, fw::FV_FILETYPE_PEIM);
}

// BoardInitPei's file with one header byte changed and its checksums made right
// again (the state byte lies outside both).
host::Bytes PeimWithHeaderByte(size_t at, uint8_t value) {
  host::Bytes b = host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.ffs");
  // The file type at 0x12 counts in the header checksum, so a new value needs a new sum. A new
  // state at 0x17 survives FixChecksums, which saves that byte and puts it back.
  b[at] = value;
  FixChecksums(b);
  return b;
}

// The machine is the first field of the COFF header, right after the four-byte PE signature.
size_t MachineField(const host::PeImage &i) { return i.peOffset + 4; }
size_t EntryField(const host::PeImage &i) { return i.optionalHeaderOffset + 16; }
// The subsystem and the entry point lie at the same offsets in PE32 and PE32+ optional headers, so
// one function serves both.
size_t SubsystemField(const host::PeImage &i) { return i.optionalHeaderOffset + 68; }

// Unlike the damage cases, each of these makes its whole file, most of them through the builder,
// so that the layout and checksums hold.
struct Refused {
  const char *name;
  std::function<host::Bytes()> build;
  const char *message;
};

// A complete file has state 0x07. 0x17 adds the deleted bit 0x10, and 0xF8 is 0x07 with its bits
// inverted, refused here because the tool runs without a polarity option; the accepted cases pass
// the same byte with one.
const Refused kRefused[] = {
    {"StateNotWritten", [] { return PeimWithHeaderByte(fw::FFS_STATE_OFFSET, 0x00); },
     "state 0x0 at offset 0x17 marks a file not completely written"},
    {"StateDeleted", [] { return PeimWithHeaderByte(fw::FFS_STATE_OFFSET, 0x17); },
     "state 0x17 at offset 0x17 marks the file deleted"},
    {"StateOfTheOtherPolarity", [] { return PeimWithHeaderByte(fw::FFS_STATE_OFFSET, 0xF8); },
     "0xF8 with erase polarity 1"},
    {"UnknownFileType", [] { return PeimWithHeaderByte(fw::FFS_TYPE_OFFSET, 0x30); },
     "file type 0x30 at offset 0x12 is no type a firmware core knows"},
    {"DriverWithoutExecutable",
     [] { return Build(Without(Sections("BoardInitDxe.ffs"), fw::SECTION_PE32), fw::FV_FILETYPE_DRIVER); },
     "DRIVER file has no executable section"},
    {"PeimWithoutExecutable",
     [] { return Build(Without(Sections("BoardInitPei.ffs"), fw::SECTION_PE32), fw::FV_FILETYPE_PEIM); },
     "PEIM file has no executable section"},
    {"SecondExecutable",
     [] {
       std::vector<Sec> s = Sections("BoardInitPei.ffs");
       // The PE32 image stays in the file, so the TE image is one executable too many even though
       // it is sound by itself.
       return Build(With(s, {fw::SECTION_TE, host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.te")}), fw::FV_FILETYPE_PEIM);
     },
     "second executable section at offset"},
    {"ArmMachine", [] { return PeimWithImageField(MachineField, 0x01C4, 2); },
     "(PE32): machine 0x1C4 at offset 0x"},
    {"X64ImageInAPeim",
     [] {
       std::vector<Sec> s = Sections("BoardInitPei.ffs");
       // The image is sound and only its machine is wrong for the PEI phase the tool assumes. The
       // accepted cases build the same file and name x64 as that phase's machine.
       Content(s, fw::SECTION_PE32) = host::ReadInput(std::string(host::kImageDir) + "/BoardInitDxe.efi");
       return Build(s, fw::FV_FILETYPE_PEIM);
     },
     "machine 0x8664 (x64) at offset"},
    {"EntryPointZero", [] { return PeimWithImageField(EntryField, 0, 4); }, "entry point at offset 0x"},
    {"EntryPointOutsideTheImage", [] { return PeimWithImageField(EntryField, 0x00F00000, 4); }, "lies in no section"},
    {"SubsystemNotEfi", [] { return PeimWithImageField(SubsystemField, 2, 2); }, "subsystem 2 at offset 0x"},
    {"SecondUserInterface",
     [] {
       return Build(With(Sections("BoardInitPei.ffs"), {fw::SECTION_USER_INTERFACE, fw::Utf16z("Again")}),
                    fw::FV_FILETYPE_PEIM);
     },
     "second USER_INTERFACE section at offset 0x"},
    {"SecondVersion",
     [] {
       // A version section starts with a 16-bit build number, here 1 in little-endian order,
       // before its UTF-16 text.
       host::Bytes version{1, 0};
       host::Bytes text = fw::Utf16z("2.0");
       version.insert(version.end(), text.begin(), text.end());
       return Build(With(Sections("BoardInitDxe.ffs"), {fw::SECTION_VERSION, version}), fw::FV_FILETYPE_DRIVER);
     },
     "second VERSION section at offset 0x"},
    {"DxeDependencyInAPeim",
     [] {
       std::vector<Sec> s = Sections("BoardInitPei.ffs");
       // The dependency expression is the first section the build writes. Its type alone changes,
       // and its opcodes stay as they were.
       s[0].type = fw::SECTION_DXE_DEPEX;
       return Build(s, fw::FV_FILETYPE_PEIM);
     },
     "(DXE_DEPEX) in a PEIM file, which takes PEI_DEPEX"},
    {"PeiDependencyInADriver",
     [] {
       std::vector<Sec> s = Sections("BoardInitDxe.ffs");
       s[0].type = fw::SECTION_PEI_DEPEX;
       return Build(s, fw::FV_FILETYPE_DRIVER);
     },
     "(PEI_DEPEX) in a DRIVER file, which takes DXE_DEPEX"},
    {"TooManySections",
     [] {
       std::vector<Sec> s = Sections("BoardInitPei.ffs");
       // The file's own sections come on top of these, so the count passes the limit whatever
       // their number. The added ones are empty, which keeps the file small: about 16 KB of
       // headers for 4096 of them.
       for (size_t i = 0; i < fw::MAX_FILE_SECTIONS; i++) s.push_back({fw::SECTION_RAW, {}});
       return Build(s, fw::FV_FILETYPE_PEIM);
     },
     "more than 4096 sections"},
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class RefusedFile : public testing::TestWithParam<Refused> {};

TEST_P(RefusedFile, IsRefusedNamingTheFieldAndItsOffset) {
  InspectRun run = Inspect(GetParam().build(), GetParam().name);
  EXPECT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
  // Exactly one line: a refusal must not come after part of a listing or bring further messages
  // with it.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Inspect, RefusedFile, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused> &info) { return info.param.name; });

// What a core accepts passes: the state inverted for flash that erases to
// ones, a file marked for update, a driver whose image sits in an
// encapsulation inspect does not open (it says so), and an x64 PEIM where the
// platform's PEI runs x64.
struct Accepted {
  const char *name;
  std::function<host::Bytes()> build;
  // Split into words before the tool runs; an empty string adds no option.
  const char *options;
  const char *shows;
};

// The first and last cases need their options: without them the same files are refused above.
const Accepted kAccepted[] = {
    {"InvertedState", [] { return PeimWithHeaderByte(fw::FFS_STATE_OFFSET, uint8_t(~fw::FFS_STATE_COMPLETE)); },
     "--erase-polarity 1", "state 0xF8 (valid)"},
    {"MarkedForUpdate",
     [] { return PeimWithHeaderByte(fw::FFS_STATE_OFFSET, fw::FFS_STATE_COMPLETE | fw::FFS_STATE_MARKED_FOR_UPDATE); },
     "", "(valid, marked for update)"},
    {"ImageInsideCompression",
     [] {
       std::vector<Sec> s = Sections("BoardInitDxe.ffs");
       // Content looks the section up by its PE32 type, so the new bytes must go in before the
       // loop below changes that type.
       Content(s, fw::SECTION_PE32) = {0, 0, 0, 0, 1};  // compressed length, then compression type 1
       for (Sec &x : s)
         if (x.type == fw::SECTION_PE32) x.type = fw::SECTION_COMPRESSION;
       return Build(s, fw::FV_FILETYPE_DRIVER);
     },
     "", "note: no executable section outside the COMPRESSION section"},
    {"X64PeimForAnX64Platform",
     [] {
       std::vector<Sec> s = Sections("BoardInitPei.ffs");
       Content(s, fw::SECTION_PE32) = host::ReadInput(std::string(host::kImageDir) + "/BoardInitDxe.efi");
       return Build(s, fw::FV_FILETYPE_PEIM);
     },
     "--pei-machine x64", "PE32+ machine 0x8664"},
};

void PrintTo(const Accepted &c, std::ostream *os) { *os << c.name; }

class AcceptedFile : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedFile, PassesAndSaysWhatItFound) {
  InspectRun run = Inspect(GetParam().build(), GetParam().name, GetParam().options);
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find(GetParam().shows), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Inspect, AcceptedFile, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<Accepted> &info) { return info.param.name; });

TEST(Inspect, PrintsWhatASoundFileHolds) {
  // Run without options, so the defaults must accept an x64 driver as the build makes it.
  InspectRun run = Inspect(host::ReadInput(std::string(host::kImageDir) + "/BoardInitDxe.ffs"), "sound");
  EXPECT_EQ(run.exit, 0) << run.out;
  for (const char *part : {"type DRIVER", "header checksum", "DXE_DEPEX",
                           "PE32+ machine 0x8664", "\"BoardInitDxe\""})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << " missing from\n" << run.out;
}

}  // namespace
