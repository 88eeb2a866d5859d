// Whole firmware images: listing, placing files into a volume (also one inside
// an LZMA section), refusals, and the real OVMF IA32 image where Debian ships it.
// The images here are built by the test's own volume writer, not by fwpack.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <functional>
#include <optional>

#include "fd_fixture.h"
#include "host/build_paths.h"
#include "edit.h"
#include "exit_codes.h"
#include "fd.h"
#include "ffs.h"
#include "host/file_io.h"
#include "lzma_alone.h"
#include "host/pe_image.h"
#include "tests/support/run_program.h"

namespace {

using namespace fd_fixture;

// ---------------------------------------------------------------------------

TEST(FdImage, ListsEveryVolumeFileAndSectionByNesting) {
  for (bool polarity : {false, true}) {
    SCOPED_TRACE(polarity ? "erase polarity 1" : "erase polarity 0");
    Bytes image = Image(DefaultLayout(polarity));
    ASSERT_TRUE(fw::IsFirmwareImage(image));
    std::string text = fw::DescribeImage(fw::ParseImage(image));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto find = [&](const std::string &what) {
      for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(what) != std::string::npos) return i;
      ADD_FAILURE() << "no line with " << what << " in\n" << text;
      return size_t(0);
    };
    auto indent = [&](size_t i) { return lines[i].find_first_not_of(' '); };
    size_t outer = find("volume at 0x0:"), container = find(host::ToString(CONTAINER)), lzma = find("LZMA"),
           inner = find("volume at 0x4:"), old = find(host::ToString(OLD_PEIM)), plain = find("volume at 0x8000:");
    EXPECT_LT(outer, container);
    EXPECT_LT(container, lzma);
    EXPECT_LT(lzma, inner);
    EXPECT_LT(inner, old);
    EXPECT_LT(old, plain);
    EXPECT_LT(indent(outer), indent(container));
    EXPECT_LT(indent(container), indent(lzma));
    EXPECT_LT(indent(lzma), indent(inner));
    EXPECT_LT(indent(inner), indent(old));
    EXPECT_EQ(indent(outer), indent(plain));
    EXPECT_NE(lines[inner].find(std::string("erase polarity ") + (polarity ? "1" : "0")), std::string::npos);
    EXPECT_NE(lines[inner].find("alignment 128"), std::string::npos);
    EXPECT_NE(lines[old].find(polarity ? "state 0xF8 (valid)" : "state 0x07 (valid)"), std::string::npos);
    EXPECT_NE(lines[old].find("data alignment 128"), std::string::npos);
    EXPECT_NE(text.find("PEI_DEPEX, 6 bytes: TRUE"), std::string::npos) << "sizes with headers";
  }
}

TEST(FdImage, InsertPlacesAlignedFileBehindPadInEitherPolarity) {
  struct Case {
    bool polarity;
    Guid volume;
  } cases[] = {{true, PLAIN}, {false, PLAIN}, {true, INNER}, {false, INNER}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.volume == INNER ? "nested" : "top-level") + (c.polarity ? ", polarity 1" : ", polarity 0"));
    Bytes image = Image(DefaultLayout(c.polarity));
    Bytes file = Peim(NEW_PEIM, 300, 128);
    std::string report;
    Bytes out = fw::InsertFiles(image, {{"new.ffs", file}}, Into(c.volume), &report);
    ASSERT_EQ(out.size(), image.size());
    fw::FdImage parsed = fw::ParseImage(out);
    const fw::FdVolume *v = Named(parsed.volumes, c.volume);
    ASSERT_TRUE(v);
    Bytes vol = c.volume == INNER ? InnerVolumeBytes(out, parsed) : Bytes(out.begin() + 0x8000, out.end());
    const fw::FdFile *f = FileNamed(*v, NEW_PEIM);
    ASSERT_TRUE(f) << report;
    EXPECT_EQ((f->offset + f->headerSize) % 128, 0u);
    EXPECT_EQ(f->state, c.polarity ? 0xF8 : 0x07);
    // Everything but the state byte is the file as given.
    Bytes placed(vol.begin() + long(f->offset), vol.begin() + long(f->offset + f->size));
    placed[23] = file[23];
    EXPECT_EQ(placed, file);
    // A pad file, valid and in the volume's polarity, fills the gap in front.
    auto it = std::find_if(v->files.begin(), v->files.end(), [&](const fw::FdFile &g) { return &g == f; });
    ASSERT_NE(it, v->files.begin());
    const fw::FdFile &pad = *(it - 1);
    EXPECT_EQ(pad.type, PAD);
    EXPECT_EQ((pad.offset + pad.size + 7) / 8 * 8, f->offset);
    EXPECT_EQ(pad.state, c.polarity ? 0xF8 : 0x07);
    EXPECT_EQ(pad.fileChecksum, 0xAA);
    EXPECT_TRUE(HeaderSumsToZero(&vol[pad.offset]));
    EXPECT_TRUE(HeaderSumsToZero(&vol[f->offset]));
    // The files that were there keep their bytes.
    Bytes before = c.volume == INNER ? InnerVolumeBytes(image, fw::ParseImage(image)) : Bytes(image.begin() + 0x8000, image.end());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(pad.offset), vol.begin()));
    if (c.volume == INNER) {
      EXPECT_TRUE(std::equal(image.begin() + 0x8000, image.end(), out.begin() + 0x8000)) << "plain volume changed";
      // The stream header states the real size, not "unknown".
      const fw::FdFile &container = parsed.volumes[0].files[0];
      size_t at = container.offset + container.headerSize + container.sections[0].offset + container.sections[0].dataOffset;
      EXPECT_EQ(fw::LzmaDeclaredSize(&out[at], 13), 4u + 0x4000u);
    } else {
      EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x8000, out.begin())) << "outer volume changed";
    }
  }
}

TEST(FdImage, InsertWithoutPadWhenAlignedAlreadyAndSeveralFilesInOrder) {
  Bytes image = Image(DefaultLayout());
  Bytes a = Peim(NEW_PEIM, 40), b = Peim(NEXT_FILE, 40);
  Bytes out = fw::InsertFiles(image, {{"a.ffs", a}, {"b.ffs", b}}, Into(PLAIN));
  fw::FdImage parsed = fw::ParseImage(out);
  const fw::FdVolume *v = Named(parsed.volumes, PLAIN);
  ASSERT_EQ(v->files.size(), 3u);
  EXPECT_EQ(v->files[1].name, NEW_PEIM);
  EXPECT_EQ(v->files[2].name, NEXT_FILE);
  EXPECT_EQ(v->files[1].offset, (v->files[0].offset + v->files[0].size + 7) / 8 * 8);
  EXPECT_EQ(v->freeStart, (v->files[2].offset + v->files[2].size + 7) / 8 * 8);
}

TEST(FdImage, AprioriFileCreatedExtendedOrRewritten) {
  struct Case {
    const char *name;
    std::vector<Bytes> files;
    bool moved;  // the old file becomes a pad file and the list goes behind the new file
  } cases[] = {
      {"no a-priori file", {Peim(PLAIN_PEIM, 64)}, false},
      {"room behind it", {AprioriFile({PLAIN_PEIM}), Peim(PLAIN_PEIM, 64)}, false},
      {"next file right behind it", {AprioriFile({PLAIN_PEIM}), Peim(PLAIN_PEIM, 64)}, true},
  };
  // Room behind the a-priori file: a pad file of 64 bytes, as a build leaves.
  Bytes pad = File(G("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), PAD, Bytes(40, 0xFF), 0);
  cases[1].files.insert(cases[1].files.begin() + 1, pad);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageLayout layout = DefaultLayout();
    layout.plainFiles = c.files;
    Bytes image = Image(layout);
    fw::FdImage original = fw::ParseImage(image);
    const fw::FdVolume *before = Named(original.volumes, PLAIN);
    const fw::FdFile *old = FileNamed(*before, fw::PEI_APRIORI_FILE);
    Bytes out = fw::InsertFiles(image, {{"new.ffs", Peim(NEW_PEIM, 64)}}, Into(PLAIN, true));
    fw::FdImage parsed = fw::ParseImage(out);
    const fw::FdVolume *v = Named(parsed.volumes, PLAIN);
    Bytes vol(out.begin() + 0x8000, out.end());
    const fw::FdFile *apriori = FileNamed(*v, fw::PEI_APRIORI_FILE);
    ASSERT_TRUE(apriori);
    std::vector<Guid> expected = old ? std::vector<Guid>{PLAIN_PEIM, NEW_PEIM} : std::vector<Guid>{NEW_PEIM};
    EXPECT_EQ(AprioriList(vol, *apriori), expected);
    EXPECT_EQ(apriori->state, 0xF8);
    if (old && !c.moved) EXPECT_EQ(apriori->offset, old->offset);
    if (c.moved || !old) EXPECT_GT(apriori->offset, FileNamed(*v, NEW_PEIM)->offset);
    if (c.moved) {
      const fw::FdFile &was = *std::find_if(v->files.begin(), v->files.end(),
                                            [&](const fw::FdFile &f) { return f.offset == old->offset; });
      EXPECT_EQ(was.type, PAD);
      EXPECT_EQ(was.size, old->size);
    }
    // Files behind the one that grew or turned to padding stay where they were.
    EXPECT_EQ(FileNamed(*v, PLAIN_PEIM)->offset, FileNamed(*before, PLAIN_PEIM)->offset);
  }
}

TEST(FdImage, VolumeChosenByNameContainerOrFileType) {
  Bytes image = Image(DefaultLayout());
  auto target = [&](std::optional<Guid> volume, const Bytes &file) {
    fw::InsertOptions o;
    o.volume = volume;
    o.lzmaPreset = 0;
    fw::FdImage parsed = fw::ParseImage(fw::InsertFiles(image, {{"new.ffs", file}}, o));
    for (const Guid &name : {INNER, PLAIN})
      if (FileNamed(*Named(parsed.volumes, name), NEW_PEIM)) return name;
    return OUTER;
  };
  // The outer volume holds no PEIM, the nested one is searched before the plain one.
  EXPECT_EQ(target(std::nullopt, Peim(NEW_PEIM, 32)), INNER);
  EXPECT_EQ(target(std::nullopt, Peim(NEW_PEIM, 32, 1, 0x08)), INNER);
  EXPECT_EQ(target(PLAIN, Peim(NEW_PEIM, 32)), PLAIN);
  EXPECT_EQ(target(CONTAINER, Peim(NEW_PEIM, 32)), INNER);
  EXPECT_EQ(target(OUTER, Peim(NEW_PEIM, 32)), OUTER);
}

struct Refusal {
  const char *name;
  std::function<void(Bytes &image)> damage;
  std::function<std::vector<fw::InsertFile>()> files;
  std::optional<Guid> volume;
  const char *message;
  ImageLayout layout = DefaultLayout();
};

std::vector<fw::InsertFile> NewPeim() { return {{"new.ffs", Peim(NEW_PEIM, 64, 128)}}; }
void Untouched(Bytes &) {}

TEST(FdImage, InsertRefusesWithOneMessage) {
  const size_t plain = 0x8000;
  ImageLayout adjacent = DefaultLayout();
  adjacent.outerAfter = {Peim(NEXT_FILE, 16)};
  const Refusal cases[] = {
      {"no room", Untouched, [] { return std::vector<fw::InsertFile>{{"big.ffs", Peim(NEW_PEIM, 8000)}}; }, PLAIN,
       "volume at 0x8000 has no room for big.ffs (needs 8,036 bytes, 7,992 free)"},
      {"GUID present", Untouched, [] { return std::vector<fw::InsertFile>{{"dup.ffs", Peim(OLD_PEIM, 16)}}; }, PLAIN,
       "dup.ffs: file 0C000000-0000-4000-8000-000000000001 is already in volume at 0x4 in file"},
      {"GUID given twice", Untouched,
       [] { return std::vector<fw::InsertFile>{{"a.ffs", Peim(NEW_PEIM, 16)}, {"b.ffs", Peim(NEW_PEIM, 32)}}; }, PLAIN,
       "b.ffs: file 0C000000-0000-4000-8000-000000000003 is also given as a.ffs"},
      {"volume not found", Untouched, NewPeim, G("0D000000-0000-4000-8000-000000000000"), "no volume is named"},
      {"volume header checksum", [](Bytes &i) { i[plain + 44] ^= 0x01; }, NewPeim, PLAIN,
       "volume at 0x8000: header checksum"},
      {"volume length past the end",
       [](Bytes &i) { host::Write64(i, plain + 32, 0x4000); FixVolumeChecksum(i, plain); }, NewPeim, PLAIN,
       "volume at 0x8000: length 0x4000 runs past the end"},
      {"volume length against block map",
       [](Bytes &i) { host::Write64(i, plain + 32, 0x1000); FixVolumeChecksum(i, plain); }, NewPeim, PLAIN,
       "volume at 0x8000: block map covers 0x2000"},
      {"truncated image", [](Bytes &i) { i.resize(plain + 0x1800); }, NewPeim, PLAIN, "truncated"},
      {"file data checksum", [](Bytes &i) { i[plain + 96 + 40] ^= 0x10; }, NewPeim, PLAIN,
       "file at 0x60 (0C000000-0000-4000-8000-000000000002): data checksum"},
      {"file header checksum", [](Bytes &i) { i[plain + 96 + 18] = 0x07; }, NewPeim, PLAIN,
       "file at 0x60 (0C000000-0000-4000-8000-000000000002): header checksum"},
      {"LZMA stream properties", [](Bytes &i) { i[0x60 + 24 + 24] = 0xE1; }, NewPeim, INNER, "LZMA"},
      {"LZMA stream cut short",
       [](Bytes &i) { i[0x60 + 24 + 24 + 5] = uint8_t(i[0x60 + 24 + 24 + 5] + 0x40); }, NewPeim, INNER,
       "LZMA stream"},
      {"damaged file given", Untouched,
       [] {
         Bytes f = Peim(NEW_PEIM, 64);
         f[40] ^= 1;
         return std::vector<fw::InsertFile>{{"bad.ffs", f}};
       },
       PLAIN, "bad.ffs: data checksum"},
      {"file not complete", Untouched,
       [] {
         Bytes f = Peim(NEW_PEIM, 64);
         f[23] = 0x03;
         return std::vector<fw::InsertFile>{{"half.ffs", f}};
       },
       PLAIN, "half.ffs: state 0x03 is not that of a complete file"},
      {"container file cannot grow", Untouched,
       [] {
         Bytes f = Peim(NEW_PEIM, 0x1000);
         for (size_t i = 0x30; i < f.size(); i++) f[i] = uint8_t(i * 2654435761u >> 13);
         Bytes fixed = f;
         fixed[17] = 0;
         fixed[17] = uint8_t(-Sum8(&fixed[24], fixed.size() - 24));
         return std::vector<fw::InsertFile>{{"noise.ffs", fixed}};
       },
       INNER, "bytes short (LZMA stream of", adjacent},
      {"volume aligned less than the file", Untouched, NewPeim, OUTER, "volume at 0x0 is aligned to 16 bytes"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = Image(c.layout);
    c.damage(image);
    fw::InsertOptions o = Into(OUTER);
    o.volume = c.volume;
    try {
      fw::InsertFiles(image, c.files(), o);
      ADD_FAILURE() << "accepted";
    } catch (const host::FormatError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

TEST(FdImage, ParsingIsBounded) {
  Bytes image = Image(DefaultLayout());
  struct Case {
    const char *name;
    fw::FdLimits limits;
    const char *message;
  } cases[] = {
      {"one section's decompressed size", {.decodedSection = 0x1000}, "more than the 4096 allowed"},
      {"all sections' decompressed size", {.decodedTotal = 0x1000}, "decompress to more than 4,096 bytes together"},
      {"nesting depth", {.depth = 4}, "nest deeper than 4 levels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fw::ParseImage(image, c.limits);
      ADD_FAILURE() << "accepted";
    } catch (const host::FormatError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A header that states more than the limit is refused before decoding.
  Bytes huge = image;
  host::Write64(huge, 0x60 + 24 + 24 + 5, 1ull << 40);
  EXPECT_THROW(fw::ParseImage(huge), host::FormatError);
  // Every cut of the image is refused, never read past.
  for (size_t cut = 0; cut < image.size(); cut += 0x1F1) {
    Bytes part(image.begin(), image.begin() + long(cut));
    if (cut >= 0x8000 && cut < 0x8000 + 44) continue;  // the plain volume's signature is gone: one volume left
    EXPECT_THROW(fw::ParseImage(part), host::FormatError) << "cut at " << cut;
  }
}

// ---------------------------------------------------------------------------
// The command

using ToolRun = testsupport::ProgramRun;

// A command line as a message shows it.
std::string Joined(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args) s += (s.empty() ? "" : " ") + host::Quote(a);
  return s;
}

// fwpack with `args`, its standard error after its standard output as a
// shell's 2>&1 shows them; standard output to stdoutPath when given.
ToolRun Fwpack(const std::vector<std::string> &args, const std::string &stdoutPath = "") {
  testsupport::RunOptions options;
  options.mergeOutput = true;
  options.stdoutPath = stdoutPath;
  return testsupport::RunProgram(host::kFwpack, args, options);
}

class FdCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fd_command_" + std::to_string(getpid()) + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string &name, const Bytes &content = {}) {
    std::string p = (dir_ / name).string();
    if (!content.empty()) host::WriteOutput(p, content);
    return p;
  }
  size_t Entries() {
    return size_t(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }
  std::filesystem::path dir_;
};

TEST_F(FdCommand, RefusalWritesNothingAndSaysOneLine) {
  std::string image = Path("in.fd", Image(DefaultLayout()));
  std::string dup = Path("dup.ffs", Peim(PLAIN_PEIM, 16));
  std::string out = Path("out.fd");
  size_t before = Entries();
  ToolRun r = Fwpack({"insert", image, dup, "-o", out});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out.rfind("fwpack: " + dup + ": file 0C000000-0000-4000-8000-000000000002 is already in", 0), 0u)
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(Entries(), before) << "output or a temporary file left behind";

  Bytes damaged = Image(DefaultLayout());
  damaged[0x8000 + 44] ^= 1;
  Path("in.fd", damaged);
  r = Fwpack({"insert", image, Path("new.ffs", Peim(NEW_PEIM, 16)), "-o", out});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out.rfind("fwpack: " + image + ": volume at 0x8000: header checksum", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(out));
  r = Fwpack({"inspect", image});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("volume at 0x8000: header checksum"), std::string::npos) << r.out;
}

TEST_F(FdCommand, InsertWritesImageThatInspects) {
  std::string image = Path("in.fd", Image(DefaultLayout()));
  std::string file = Path("new.ffs", Peim(NEW_PEIM, 16, 128));
  std::string out = Path("out.fd");
  ToolRun r = Fwpack({"insert", image, file, "-o", out, "--apriori", "--lzma-preset", "0"});
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("volume at 0x4 in file " + host::ToString(CONTAINER)), std::string::npos) << r.out;
  r = Fwpack({"inspect", out});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("PEI a-priori list: " + host::ToString(NEW_PEIM)), std::string::npos) << r.out;
  // The same file alone gets the single-file checks, which a PEIM without an image fails.
  r = Fwpack({"inspect", out, file});
  EXPECT_EQ(r.exit, fw::EXIT_BAD_INPUT) << r.out;
  EXPECT_NE(r.out.find("PEI a-priori list: " + host::ToString(NEW_PEIM)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(file + ": PEIM file has no executable section"), std::string::npos) << r.out;
}

// Each wrong command line or unwritable output with its documented status,
// one line naming the option or path, and nothing left behind.
TEST_F(FdCommand, OptionsAndOutputsFollowTheExitCodes) {
  std::string image = Path("in.fd", Image(DefaultLayout()));
  std::string file = Path("new.ffs", Peim(NEW_PEIM, 16));
  std::filesystem::create_directory(dir_ / "folder");
  std::string big = Path("big.fd");
  std::filesystem::resize_file(Path("big.fd", {1}), fw::FD_MAX_IMAGE_SIZE + 1);  // sparse
  std::string out = Path("out.fd");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::vector<std::string> message;
  } cases[] = {
      {{image, file, "-o", out, "--lzma-preset", "10"}, fw::EXIT_USAGE, {"--lzma-preset", "out of range"}},
      {{image, file, "-o", out, "--lzma-preset", "-1"}, fw::EXIT_USAGE, {"--lzma-preset", "'-1' is not"}},
      {{image, file, "-o", out, "--volume", "1234"}, fw::EXIT_USAGE, {"--volume", "'1234' is not a GUID"}},
      {{image, file, "-o", out, "--volume", ""}, fw::EXIT_USAGE, {"--volume", "'' is not a GUID"}},
      {{image, file, "-o", ""}, fw::EXIT_USAGE, {"--output", "empty"}},
      {{image, file, "-o", image}, fw::EXIT_USAGE, {"cannot write " + image, "one of the input files"}},
      {{image, file, "-o", "/dev/full"}, fw::EXIT_OUTPUT, {"cannot write /dev/full", "No space left"}},
      {{image, file, "-o", Path("no/such/out.fd")}, fw::EXIT_OUTPUT, {"no/such/out.fd", "No such file"}},
      {{image, Path("folder"), "-o", out}, fw::EXIT_BAD_INPUT, {Path("folder") + ": is a folder"}},
      {{image, big, "-o", out}, fw::EXIT_BAD_INPUT, {big + ": ", "more than the 16777216 bytes"}},
      {{big, file, "-o", out}, fw::EXIT_BAD_INPUT, {big + ": ", "more than the 67108864 bytes"}},
      {{"/dev/zero", file, "-o", out}, fw::EXIT_BAD_INPUT, {"/dev/zero: is a device"}},
  };
  Bytes before = host::ReadInput(image);
  size_t entries = Entries();
  for (const Case &c : cases) {
    std::vector<std::string> args{"insert"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE("fwpack " + Joined(args));
    ToolRun r = Fwpack(args);
    EXPECT_EQ(r.exit, c.exitCode) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    for (const std::string &part : c.message) EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_EQ(Entries(), entries) << "output or a temporary file left behind";
  }
  EXPECT_EQ(host::ReadInput(image), before);

  // A listing of an image whose standard output fails is an output that was not written.
  EXPECT_EQ(Fwpack({"inspect", image}, "/dev/full").exit, fw::EXIT_OUTPUT);
  EXPECT_EQ(Fwpack({"inspect", big}).exit, fw::EXIT_BAD_INPUT);
}

// ---------------------------------------------------------------------------
// Debian's OVMF IA32 build: PEIFV sits in an LZMA section of FVMAIN_COMPACT.

TEST(FdOvmf, BoardInitPeiLandsInPeiVolume) {
  const std::string ovmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  if (!std::filesystem::exists(ovmf)) GTEST_SKIP() << ovmf << " is missing (Debian package ovmf-ia32)";
  Bytes image = host::ReadInput(ovmf, fw::FD_MAX_IMAGE_SIZE);
  Bytes module = host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.ffs");
  Guid name;
  std::copy_n(module.begin(), 16, name.bytes.begin());

  auto check = [&](const Bytes &out, bool apriori) {
    fw::FdImage parsed = fw::ParseImage(out);  // every checksum and LZMA stream
    std::vector<const fw::FdVolume *> hits;
    std::function<void(const std::vector<fw::FdVolume> &)> walk;
    std::function<void(const std::vector<fw::FdSection> &)> walkSections = [&](const std::vector<fw::FdSection> &ss) {
      for (const fw::FdSection &s : ss) walk(s.volumes), walkSections(s.sections);
    };
    walk = [&](const std::vector<fw::FdVolume> &vs) {
      for (const fw::FdVolume &v : vs) {
        if (FileNamed(v, name)) hits.push_back(&v);
        for (const fw::FdFile &f : v.files) walkSections(f.sections);
      }
    };
    walk(parsed.volumes);
    ASSERT_EQ(hits.size(), 1u);
    const fw::FdVolume &pei = *hits[0];
    EXPECT_GT(pei.path.size(), 1u) << "not the nested volume";
    EXPECT_TRUE(std::any_of(pei.files.begin(), pei.files.end(), [](const fw::FdFile &f) { return f.type == 0x04; }))
        << "the volume holds no PEI core";
    EXPECT_TRUE(pei.polarity);
    const fw::FdFile &f = *FileNamed(pei, name);
    EXPECT_EQ((f.offset + f.headerSize) % 128, 0u);
    EXPECT_EQ(f.state, 0xF8);
    auto it = std::find_if(pei.files.begin(), pei.files.end(), [&](const fw::FdFile &g) { return &g == &f; });
    EXPECT_EQ((it - 1)->type, PAD);
    EXPECT_EQ(f.size, module.size());
    const fw::FdFile *list = FileNamed(pei, fw::PEI_APRIORI_FILE);
    ASSERT_TRUE(list);
    EXPECT_EQ(std::find(list->listed.begin(), list->listed.end(), name) != list->listed.end(), apriori)
        << list->sections[0].what;
    if (apriori) EXPECT_EQ(list->listed.back(), name);
  };
  fw::InsertOptions o;
  check(fw::InsertFiles(image, {{"BoardInitPei.ffs", module}}, o), false);

  // The command, with --apriori.
  std::string out = (std::filesystem::temp_directory_path() / ("fd_ovmf_apriori_" + std::to_string(getpid()) + ".fd")).string();
  ToolRun r = Fwpack({"insert", ovmf, std::string(host::kImageDir) + "/BoardInitPei.ffs", "-o", out, "--apriori"});
  ASSERT_EQ(r.exit, 0) << r.out;
  check(host::ReadInput(out, fw::FD_MAX_IMAGE_SIZE), true);
  std::filesystem::remove(out);
}

// ---------------------------------------------------------------------------
// replace, remove, extract, and nested volumes that grow

// The given file's bytes at `name` in volume `v` of `vol`, state as stored.
Bytes FileBytes(const Bytes &vol, const fw::FdVolume &v, const Guid &name) {
  const fw::FdFile *f = FileNamed(v, name);
  if (!f) return {};
  return Bytes(vol.begin() + long(f->offset), vol.begin() + long(f->offset + f->size));
}

Bytes Stored(Bytes file, bool polarity) {
  if (polarity) file[23] = uint8_t(~file[23]);
  return file;
}

TEST(FdEdit, ReplaceWhereTheFileLiesOrBehindTheLastFile) {
  struct Case {
    const char *name;
    Guid volume;
    size_t payload;   // of the new OLD_PEIM or PLAIN_PEIM
    bool inPlace;     // the file keeps its offset
  } cases[] = {
      {"nested, smaller", INNER, 40, true},
      {"nested, larger than the room before the a-priori file", INNER, 400, false},
      {"top-level, larger than the room before the next file", PLAIN, 400, false},
      {"top-level, same size", PLAIN, 64, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageLayout layout = DefaultLayout();
    layout.innerFiles = {Peim(OLD_PEIM, 100), AprioriFile({NEXT_FILE, OLD_PEIM})};
    layout.plainFiles = {Peim(PLAIN_PEIM, 64), AprioriFile({PLAIN_PEIM, NEXT_FILE}), Peim(NEXT_FILE, 16)};
    Bytes image = Image(layout);
    Guid name = c.volume == INNER ? OLD_PEIM : PLAIN_PEIM;
    Bytes file = Peim(name, c.payload);
    std::string report;
    Bytes out = fw::ReplaceFiles(image, {{"new.ffs", file}}, Into(c.volume), &report);
    fw::FdImage before = fw::ParseImage(image), after = fw::ParseImage(out);
    const fw::FdVolume *was = Named(before.volumes, c.volume), *now = Named(after.volumes, c.volume);
    Bytes oldVol = c.volume == INNER ? InnerVolumeBytes(image, before) : Bytes(image.begin() + 0x8000, image.end());
    Bytes newVol = c.volume == INNER ? InnerVolumeBytes(out, after) : Bytes(out.begin() + 0x8000, out.end());
    EXPECT_EQ(FileBytes(newVol, *now, name), Stored(file, true)) << report;
    EXPECT_EQ(FileNamed(*now, name)->offset == FileNamed(*was, name)->offset, c.inPlace) << report;
    // One copy only; the a-priori list and every other file as they were.
    EXPECT_EQ(std::count_if(now->files.begin(), now->files.end(),
                            [&](const fw::FdFile &f) { return f.Valid() && f.name == name; }),
              1);
    const fw::FdFile *list = FileNamed(*now, fw::PEI_APRIORI_FILE);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->listed, FileNamed(*was, fw::PEI_APRIORI_FILE)->listed);
    for (const fw::FdFile &f : was->files)
      if (f.name != name && !f.IsPad()) {
        EXPECT_EQ(FileBytes(newVol, *now, f.name), FileBytes(oldVol, *was, f.name)) << host::ToString(f.name);
        EXPECT_EQ(FileNamed(*now, f.name)->offset, f.offset);
      }
    if (!c.inPlace) EXPECT_EQ(now->files[0].type, PAD) << "the old file became padding";
  }
}

TEST(FdEdit, ReplaceReachesEveryCopyAndIsUndoneByReplacingBack) {
  // The same GUID in the nested and the plain volume: both are replaced.
  ImageLayout layout = DefaultLayout();
  layout.innerFiles = {Peim(OLD_PEIM, 100)};
  layout.plainFiles = {Peim(OLD_PEIM, 100)};
  Bytes image = Image(layout);
  EXPECT_THROW(fw::ExtractFile(image, OLD_PEIM), host::FormatError) << "two copies cannot be extracted as one";
  Bytes file = Peim(OLD_PEIM, 48);
  Bytes out = fw::ReplaceFiles(image, {{"new.ffs", file}}, Into(OUTER));
  fw::FdImage parsed = fw::ParseImage(out);
  EXPECT_EQ(FileBytes(InnerVolumeBytes(out, parsed), *Named(parsed.volumes, INNER), OLD_PEIM), Stored(file, true));
  EXPECT_EQ(FileBytes(Bytes(out.begin() + 0x8000, out.end()), *Named(parsed.volumes, PLAIN), OLD_PEIM),
            Stored(file, true));
  // Back to the first file: the plain volume is the image's again, byte for byte.
  Bytes back = fw::ReplaceFiles(out, {{"old.ffs", Peim(OLD_PEIM, 100)}}, Into(OUTER));
  EXPECT_TRUE(std::equal(image.begin() + 0x8000, image.end(), back.begin() + 0x8000));
  EXPECT_EQ(InnerVolumeBytes(back, fw::ParseImage(back)), InnerVolumeBytes(image, fw::ParseImage(image)));
}

TEST(FdEdit, RemoveLeavesPadFilesAndShortensAprioriLists) {
  for (bool polarity : {true, false}) {
    SCOPED_TRACE(polarity ? "polarity 1" : "polarity 0");
    ImageLayout layout = DefaultLayout(polarity);
    layout.innerFiles.push_back(AprioriFile({OLD_PEIM}));
    layout.plainFiles = {AprioriFile({NEXT_FILE, PLAIN_PEIM, OLD_PEIM}), Peim(PLAIN_PEIM, 64), Peim(NEXT_FILE, 16)};
    Bytes image = Image(layout);
    std::string report;
    Bytes out = fw::RemoveFiles(image, {OLD_PEIM, PLAIN_PEIM}, Into(OUTER), &report);
    fw::FdImage before = fw::ParseImage(image), after = fw::ParseImage(out);
    const fw::FdVolume *plain = Named(after.volumes, PLAIN), *inner = Named(after.volumes, INNER);
    EXPECT_FALSE(FileNamed(*plain, PLAIN_PEIM));
    EXPECT_FALSE(FileNamed(*inner, OLD_PEIM));
    EXPECT_FALSE(FileNamed(*inner, fw::PEI_APRIORI_FILE)) << "a list left empty goes too";
    ASSERT_TRUE(FileNamed(*plain, fw::PEI_APRIORI_FILE));
    EXPECT_EQ(FileNamed(*plain, fw::PEI_APRIORI_FILE)->listed, std::vector<Guid>{NEXT_FILE}) << report;
    // Padding covers the removed file's bytes; the next file did not move.
    const fw::FdFile *gone = FileNamed(*Named(before.volumes, PLAIN), PLAIN_PEIM);
    auto pad = std::find_if(plain->files.begin(), plain->files.end(), [&](const fw::FdFile &f) {
      return f.offset <= gone->offset && gone->offset + gone->size <= f.offset + f.size;
    });
    ASSERT_NE(pad, plain->files.end());
    EXPECT_EQ(pad->type, PAD);
    EXPECT_EQ(FileNamed(*plain, NEXT_FILE)->offset, FileNamed(*Named(before.volumes, PLAIN), NEXT_FILE)->offset);
  }
}

TEST(FdEdit, ExtractGivesTheFileAsItLies) {
  for (bool polarity : {true, false}) {
    SCOPED_TRACE(polarity ? "polarity 1" : "polarity 0");
    Bytes image = Image(DefaultLayout(polarity));
    EXPECT_EQ(fw::ExtractFile(image, OLD_PEIM), Stored(Peim(OLD_PEIM, 100, 128), polarity)) << "nested";
    EXPECT_EQ(fw::ExtractFile(image, PLAIN_PEIM), Stored(Peim(PLAIN_PEIM, 64), polarity)) << "top-level";
  }
}

TEST(FdEdit, FullNestedVolumeGrowsIntoTheOuterVolume) {
  ImageLayout layout = DefaultLayout();
  // Fill the nested volume to the last 16 bytes.
  Bytes first = Peim(OLD_PEIM, 100, 128);
  size_t firstEnd = (0x60 + first.size() + 7) / 8 * 8;
  size_t rest = 0x4000 - firstEnd - 16;
  layout.innerFiles = {first, Peim(NEXT_FILE, rest - 36)};  // header, depex section, RAW section header
  Bytes image = Image(layout);
  fw::FdImage before = fw::ParseImage(image);
  ASSERT_EQ(Named(before.volumes, INNER)->Free(), 16u);

  struct Case {
    const char *name;
    std::function<Bytes()> run;
  } cases[] = {
      {"insert", [&] { return fw::InsertFiles(image, {{"new.ffs", Peim(NEW_PEIM, 300, 128)}}, Into(INNER, true)); }},
      {"replace by a larger file", [&] { return fw::ReplaceFiles(image, {{"old.ffs", Peim(OLD_PEIM, 900, 128)}}, Into(INNER)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = c.run();
    fw::FdImage after = fw::ParseImage(out);  // header checksum, block map against length, every section length
    const fw::FdVolume *inner = Named(after.volumes, INNER);
    ASSERT_TRUE(inner);
    EXPECT_GT(inner->length, 0x4000u);
    EXPECT_EQ(inner->length % 0x100, 0u) << "grown in whole blocks";
    // The section and file around it and the outer free space agree with the new length.
    const fw::FdFile &container = after.volumes[0].files[0];
    const fw::FdSection &fvSection = container.sections[0].sections[0];
    EXPECT_EQ(fvSection.size - fvSection.headerSize, inner->length);
    EXPECT_EQ(container.offset, before.volumes[0].files[0].offset);
    EXPECT_EQ(after.volumes[0].freeStart, (container.offset + container.size + 7) / 8 * 8);
    EXPECT_TRUE(std::equal(image.begin() + 0x8000, image.end(), out.begin() + 0x8000)) << "plain volume changed";
    // Erased bytes behind the files, as in any free space.
    Bytes vol = InnerVolumeBytes(out, after);
    EXPECT_TRUE(FileNamed(*inner, NEXT_FILE));
  }
}

TEST(FdEdit, RefusalsNameTheFaultAndItsKind) {
  using Kind = fw::FormatFault::Kind;
  ImageLayout adjacent = DefaultLayout();
  adjacent.outerAfter = {Peim(NEW_PEIM, 16)};
  // The nested volume in a GUID-defined section of a kind fwpack does not
  // know: readable (no processing required), but whatever the kind keeps
  // over its data (a checksum, a signature) cannot be made anew.
  auto unknownKind = [] {
    Bytes body;
    Guid kind = G("0E000000-0000-4000-8000-000000000001");
    body.assign(kind.bytes.begin(), kind.bytes.end());
    body.insert(body.end(), {24, 0, 0x00, 0x00});  // data offset, no processing required
    Bytes inner = Volume({0x4000, true, 7, INNER, {Peim(OLD_PEIM, 100, 128)}});
    Bytes stream = Section(fw::SECTION_FIRMWARE_VOLUME_IMAGE, inner);
    body.insert(body.end(), stream.begin(), stream.end());
    return Volume({0x8000, true, 4, OUTER, {File(CONTAINER, 0x0B, Section(fw::SECTION_GUID_DEFINED, body), 0)}});
  };
  struct Case {
    const char *name;
    std::function<Bytes()> run;
    Kind kind;
    const char *message;
  } cases[] = {
      {"replace: GUID not there", [] { return fw::ReplaceFiles(Image(DefaultLayout()), {{"n.ffs", Peim(NEW_PEIM, 8)}}, Into(OUTER)); },
       Kind::CannotApply, "n.ffs: file 0C000000-0000-4000-8000-000000000003 is not in the image"},
      {"replace: a GUID given twice",
       [] { return fw::ReplaceFiles(Image(DefaultLayout()), {{"a.ffs", Peim(OLD_PEIM, 8)}, {"b.ffs", Peim(OLD_PEIM, 9)}}, Into(OUTER)); },
       Kind::Damaged, "b.ffs: file 0C000000-0000-4000-8000-000000000001 is also given as a.ffs"},
      {"remove: GUID not there", [] { return fw::RemoveFiles(Image(DefaultLayout()), {NEW_PEIM}, Into(OUTER)); },
       Kind::CannotApply, "file 0C000000-0000-4000-8000-000000000003 is not in the image"},
      {"remove: a GUID given twice", [] { return fw::RemoveFiles(Image(DefaultLayout()), {OLD_PEIM, OLD_PEIM}, Into(OUTER)); },
       Kind::Damaged, "is named twice"},
      {"extract: GUID not there", [] { return fw::ExtractFile(Image(DefaultLayout()), NEW_PEIM); },
       Kind::CannotApply, "is not in the image"},
      {"replace: the nested volume cannot grow, a file follows the one holding it",
       [&] { return fw::ReplaceFiles(Image(adjacent), {{"big.ffs", Peim(OLD_PEIM, 0x5000, 128)}}, Into(OUTER)); },
       Kind::CannotApply, "before the next file"},
      {"replace inside a GUID-defined section of an unknown kind",
       [&] { return fw::ReplaceFiles(unknownKind(), {{"old.ffs", Peim(OLD_PEIM, 8)}}, Into(OUTER)); },
       Kind::CannotApply, "GUID_DEFINED 0E000000-0000-4000-8000-000000000001) that fwpack does not rebuild"},
      {"replace: no room in a top-level volume",
       [] { return fw::ReplaceFiles(Image(DefaultLayout()), {{"big.ffs", Peim(PLAIN_PEIM, 0x2000)}}, Into(OUTER)); },
       Kind::CannotApply, "volume at 0x8000 has no room for big.ffs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "accepted";
    } catch (const fw::FormatFault &e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

// Each new command's refusals with their exit status, one line, nothing left behind.
TEST_F(FdCommand, ReplaceRemoveExtractFollowTheExitCodes) {
  ImageLayout layout = DefaultLayout();
  layout.innerFiles = {Peim(OLD_PEIM, 100)};  // at a place its data alignment allows
  std::string image = Path("in.fd", Image(layout));
  Bytes damaged = Image(DefaultLayout());
  damaged[0x8000 + 44] ^= 1;
  std::string bad = Path("bad.fd", damaged);
  std::string newer = Path("new.ffs", Peim(NEW_PEIM, 16));
  std::string out = Path("out.fd");
  const std::string old = host::ToString(OLD_PEIM), missing = host::ToString(NEW_PEIM);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"replace", image, newer, "-o", out}, fw::EXIT_CANNOT_APPLY, newer + ": file " + missing + " is not in the image"},
      {{"replace", bad, newer, "-o", out}, fw::EXIT_BAD_INPUT, bad + ": volume at 0x8000: header checksum"},
      {{"remove", image, missing, "-o", out}, fw::EXIT_CANNOT_APPLY, image + ": file " + missing + " is not in the image"},
      {{"remove", image, old, old, "-o", out}, fw::EXIT_BAD_INPUT, "named twice"},
      {{"remove", image, "12345", "-o", out}, fw::EXIT_USAGE, "'12345' is not a GUID"},
      {{"extract", image, missing, "-o", out}, fw::EXIT_CANNOT_APPLY, "is not in the image"},
      {{"extract", image, old, old, "-o", out}, fw::EXIT_USAGE, "guid"},
      {{"extract", image, old, "-o", image}, fw::EXIT_USAGE, "one of the input files"},
  };
  size_t entries = Entries();
  for (const Case &c : cases) {
    SCOPED_TRACE("fwpack " + Joined(c.arguments));
    ToolRun r = Fwpack(c.arguments);
    EXPECT_EQ(r.exit, c.exitCode) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(Entries(), entries) << "output or a temporary file left behind";
  }
  // The three together: out with the file, in again as it was.
  std::string file = Path("old.ffs");
  ASSERT_EQ(Fwpack({"extract", image, old, "-o", file}).exit, 0);
  ASSERT_EQ(Fwpack({"remove", image, old, "-o", out, "--lzma-preset", "0"}).exit, 0);
  EXPECT_EQ(Fwpack({"extract", out, old, "-o", Path("gone.ffs")}).exit, fw::EXIT_CANNOT_APPLY);
  ToolRun r = Fwpack({"replace", image, file, "-o", out, "--lzma-preset", "0"});
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(InnerVolumeBytes(host::ReadInput(out), fw::ParseImage(host::ReadInput(out))),
            InnerVolumeBytes(host::ReadInput(image), fw::ParseImage(host::ReadInput(image))));
}

// inspect lists what it can still read around a fault and marks the faulty node.
TEST_F(FdCommand, InspectReadsOnAfterAFault) {
  Bytes image = Image(DefaultLayout());
  image[0x8000 + 96 + 40] ^= 0x10;  // data checksum of the plain volume's PEIM
  ImageLayout two = DefaultLayout();
  two.plainFiles = {Peim(PLAIN_PEIM, 64), Peim(NEXT_FILE, 16)};
  Bytes second = Image(two);
  second[0x8000 + 96 + 40] ^= 0x10;
  struct Case {
    const char *name;
    Bytes image;
    std::vector<std::string> shown;
  } cases[] = {
      {"file data checksum", image, {host::ToString(OLD_PEIM), host::ToString(PLAIN_PEIM) + " PEIM", "FAULT: data checksum"}},
      {"the file behind the damaged one", second, {"FAULT: data checksum", host::ToString(NEXT_FILE) + " PEIM (0x06)"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("damaged" + std::to_string(n++) + ".fd", c.image);
    ToolRun r = Fwpack({"inspect", path});
    EXPECT_EQ(r.exit, fw::EXIT_BAD_INPUT) << r.out;
    for (const std::string &part : c.shown) EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_NE(r.out.find("fwpack: " + path + ": volume at 0x8000, file at 0x60"), std::string::npos) << r.out;
  }
}

}  // namespace
