// Edits that keep an image small and its layout: a compressed volume written
// again with its stream's own parameters and no larger than it need be,
// files that shrink in front of files that stay, and nested volumes that
// would grow past what the reader takes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "host/build_paths.h"
#include "depex.h"
#include "fd_fixture.h"
#include "exit_codes.h"
#include "host/file_io.h"
#include "tests/support/run_program.h"

namespace {

using namespace fd_fixture;

// The LZMA section holding the nested volume, and its stream's header.
const fw::FdSection &Compressed(const fw::FdImage &image) { return image.volumes.at(0).files.at(0).sections.at(0); }

fw::LzmaHeader HeaderOf(const Bytes &image, const fw::FdImage &parsed) {
  const fw::FdFile &container = parsed.volumes.at(0).files.at(0);
  const fw::FdSection &s = Compressed(parsed);
  size_t at = container.offset + container.headerSize + s.offset + s.dataOffset;
  return fw::LzmaHeaderOf(&image[at], s.size - s.dataOffset);
}

// A file behind the FV image file in the outer volume, and another
// compressed file behind that, whose bytes no edit of the nested volume touches.
Bytes OtherCompressedFile() {
  return File(NEXT_FILE, fw::FV_FILETYPE_FREEFORM,
              LzmaSection(Section(fw::SECTION_RAW, Bytes(3000, 0x42)), 0, 0x5D, 1u << 16), 0);
}

TEST(Recompression, KeepsTheStreamsOwnParametersAndLeavesOtherStreamsAlone) {
  ImageLayout layout = DefaultLayout();
  layout.lzmaProperties = 0x6C;      // lc 0, lp 2, pb 2
  layout.lzmaDictionary = 1u << 20;  // more than the stream needs
  // Room behind the FV image file, then the other compressed file.
  layout.outerAfter = {File(fw::PAD_FILE_NAME, PAD, Bytes(2000, 0xFF), 0), OtherCompressedFile()};
  Bytes image = Image(layout);
  fw::FdImage before = fw::ParseImage(image);
  const fw::FdFile &other = before.volumes[0].files.at(2);
  ASSERT_EQ(other.name, NEXT_FILE);

  Bytes out = fw::InsertFiles(image, {{"new.ffs", Peim(NEW_PEIM, 300, 128)}}, Into(INNER));
  fw::FdImage after = fw::ParseImage(out);
  fw::LzmaHeader h = HeaderOf(out, after);
  EXPECT_EQ(h.properties, 0x6C);
  EXPECT_LE(h.dictionary, 1u << 20) << "larger than the old stream's";
  EXPECT_GE(h.dictionary, Compressed(after).decoded->size()) << "does not cover the stream";
  EXPECT_EQ(h.size, Compressed(after).decoded->size());
  // The other compressed file is where it was, byte for byte.
  const fw::FdFile *now = FileNamed(after.volumes[0], NEXT_FILE);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->offset, other.offset);
  EXPECT_TRUE(std::equal(image.begin() + long(other.offset), image.begin() + long(other.offset + other.size),
                         out.begin() + long(now->offset)));
}

// The goal: the old stream's size and what was added, compressed alone. A
// preset that misses it is tried again in its extreme form.
TEST(Recompression, TriesTheExtremeFormWhenThePresetMissesTheGoal) {
  const fw::GuidedKind *lzma = fw::FindGuidedKind(LZMA);
  ASSERT_TRUE(lzma && lzma->encode);
  Bytes stream;
  for (const char *image : {"BoardInitDxe.efi", "SetupItemDxe.efi", "BoardInitPei.efi"}) {
    Bytes b = host::ReadInput(std::string(host::kImageDir) + "/" + image);
    for (int copy = 0; copy < 3; copy++) stream.insert(stream.end(), b.begin(), b.end());
  }
  fw::LzmaSettings strong{.preset = 9, .extreme = true, .properties = 0x5D, .dictionary = 1u << 20};
  Bytes old = fw::LzmaEncode(stream, strong);
  Bytes plain = fw::LzmaEncode(stream, fw::LzmaSettingsLike(fw::LzmaHeaderOf(old.data(), old.size()), 0, stream.size()));
  ASSERT_GT(plain.size(), old.size()) << "preset 0 meets the goal: no retry to show";

  struct Case {
    const char *name;
    Bytes added;
    bool extreme;
  } cases[] = {{"nothing added: the goal is the old size", {}, true},
               {"much added: preset 0 meets the goal", Bytes(stream.rbegin(), stream.rend()), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string report;
    fw::EncodeRequest request{0, &c.added, &report};
    Bytes got = lzma->encode(nullptr, 0, stream, old.data(), old.size(), request);
    EXPECT_EQ(fw::LzmaDecode(got.data(), got.size(), stream.size()), stream);
    EXPECT_EQ(report.find("preset 0 extreme") != std::string::npos, c.extreme) << report;
    if (c.extreme) EXPECT_LT(got.size(), plain.size());
    if (!c.extreme) EXPECT_EQ(got, plain);
  }
}

// The compressed stream comes out shorter than the section held (here by
// the padding in front of its data, which goes); a file right behind stays.
TEST(Recompression, ShrunkContainerKeepsItsPlaceBeforeTheFileBehindIt) {
  struct Case {
    size_t slack;
    bool keepsSize;  // too short a gap for a pad file: the section keeps padding
  } cases[] = {{8, true}, {16, true}, {32, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("stream shorter by " + std::to_string(c.slack));
    ImageLayout layout = DefaultLayout();
    layout.innerFiles = {Peim(OLD_PEIM, 100)};  // at a place its data alignment allows
    layout.containerSlack = c.slack;
    layout.outerAfter = {Peim(NEXT_FILE, 40)};
    Bytes image = Image(layout);
    fw::FdImage before = fw::ParseImage(image);
    const fw::FdFile &container = before.volumes[0].files[0], &next = before.volumes[0].files[1];
    ASSERT_EQ(next.offset, (container.offset + container.size + 7) / 8 * 8) << "the next file is not right behind";

    // The same file again: the stream compresses to the same bytes.
    Bytes out = fw::ReplaceFiles(image, {{"old.ffs", Peim(OLD_PEIM, 100)}}, Into(OUTER));
    fw::FdImage after = fw::ParseImage(out);
    const fw::FdFile &now = after.volumes[0].files[0];
    EXPECT_EQ(now.size == container.size, c.keepsSize);
    EXPECT_EQ(Compressed(after).dataOffset - Compressed(after).headerSize, 20u + (c.keepsSize ? c.slack : 0));
    const fw::FdFile *moved = FileNamed(after.volumes[0], NEXT_FILE);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->offset, next.offset);
    EXPECT_TRUE(std::equal(image.begin() + long(next.offset), image.begin() + long(next.offset + next.size),
                           out.begin() + long(next.offset)));
    if (!c.keepsSize) EXPECT_EQ(after.volumes[0].files[1].type, PAD) << "the gap is a pad file";
    EXPECT_EQ(InnerVolumeBytes(out, after), InnerVolumeBytes(image, before));
  }
}

// An a-priori list that loses entries in front of a file that stays: in place
// when the gap left takes a pad file, else it moves behind the last file.
TEST(AprioriList, ShorterListLeavesTheFileBehindItInPlace) {
  const Guid A = G("0D000000-0000-4000-8000-00000000000A"), B = G("0D000000-0000-4000-8000-00000000000B");
  struct Case {
    const char *name;
    std::vector<Guid> removed;
    bool inPlace;
  } cases[] = {
      {"one GUID less: 16 bytes, too few for a pad file", {NEXT_FILE}, false},
      {"two GUIDs less: 32 bytes, a pad file", {NEXT_FILE, B}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageLayout layout = DefaultLayout();
    layout.plainFiles = {AprioriFile({PLAIN_PEIM, A, B, OLD_PEIM, NEXT_FILE}), Peim(PLAIN_PEIM, 64), Peim(A, 8),
                         Peim(B, 8), Peim(NEXT_FILE, 8)};
    layout.innerFiles = {Peim(OLD_PEIM, 100)};
    Bytes image = Image(layout);
    fw::FdImage before = fw::ParseImage(image);
    const fw::FdVolume &was = *Named(before.volumes, PLAIN);
    const fw::FdFile &list = *FileNamed(was, fw::PEI_APRIORI_FILE), &behind = *FileNamed(was, PLAIN_PEIM);
    ASSERT_EQ(behind.offset, (list.offset + list.size + 7) / 8 * 8);

    std::string report;
    Bytes out = fw::RemoveFiles(image, c.removed, Into(OUTER), &report);
    fw::FdImage after = fw::ParseImage(out);
    const fw::FdVolume &now = *Named(after.volumes, PLAIN);
    const fw::FdFile *shorter = FileNamed(now, fw::PEI_APRIORI_FILE);
    ASSERT_TRUE(shorter) << report;
    std::vector<Guid> left = {PLAIN_PEIM, A, B, OLD_PEIM};
    std::erase_if(left, [&](const Guid &g) { return std::count(c.removed.begin(), c.removed.end(), g); });
    EXPECT_EQ(shorter->listed, left);
    EXPECT_EQ(shorter->offset == list.offset, c.inPlace) << report;
    EXPECT_EQ(FileNamed(now, PLAIN_PEIM)->offset, behind.offset);
    EXPECT_TRUE(std::equal(image.begin() + 0x8000 + long(behind.offset),
                           image.begin() + 0x8000 + long(behind.offset + behind.size),
                           out.begin() + 0x8000 + long(behind.offset)));
    if (!c.inPlace) EXPECT_EQ(now.files[0].type, PAD) << "the old list's place is a pad file";
  }
}

// A nested volume grows by whole blocks; past what the reader takes of the
// stream around it, the edit is refused before anything is compressed.
TEST(NestedVolume, GrowthPastTheReadersLimitsIsRefusedFirst) {
  ImageLayout layout = DefaultLayout();
  Bytes first = Peim(OLD_PEIM, 100, 128);
  size_t firstEnd = (0x60 + first.size() + 7) / 8 * 8;
  layout.innerFiles = {first, Peim(NEXT_FILE, 0x4000 - firstEnd - 16 - 36)};
  Bytes image = Image(layout);
  ASSERT_EQ(Named(fw::ParseImage(image).volumes, INNER)->Free(), 16u);
  struct Case {
    const char *name;
    fw::FdLimits limits;
  } cases[] = {
      {"one section's decompressed size", {.decodedSection = 0x4000 + 0x80}},
      {"all sections' decompressed size", {.decodedTotal = 0x4000 + 0x80}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw::InsertOptions o = Into(INNER);
    o.limits = c.limits;
    try {
      fw::InsertFiles(image, {{"new.ffs", Peim(NEW_PEIM, 300, 128)}}, o);
      ADD_FAILURE() << "accepted";
    } catch (const fw::FormatFault &e) {
      EXPECT_EQ(e.kind, fw::FormatFault::Kind::CannotApply) << e.what();
      EXPECT_NE(std::string(e.what()).find("cannot grow by whole blocks of 256 bytes"), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Debian's 2 MB OVMF x64 image: before this, every insert ran out of room.

struct Sizes {
  size_t compressed;  // the LZMA stream of FVMAIN_COMPACT's FV image file
  size_t outerFree;
};

Sizes SizesOf(const Bytes &image) {
  fw::FdImage parsed = fw::ParseImage(image);
  const fw::FdSection &s = Compressed(parsed);
  return {s.size - s.dataOffset, size_t(parsed.volumes[0].Free())};
}

TEST(Recompression, InsertAndRemoveOnTheTwoMegabyteOvmf) {
  const std::string ovmf = "/usr/share/OVMF/OVMF_CODE.fd";
  if (!std::filesystem::exists(ovmf)) GTEST_SKIP() << ovmf << " is missing (Debian package ovmf)";
  Bytes image = host::ReadInput(ovmf, fw::FD_MAX_IMAGE_SIZE);
  std::vector<fw::InsertFile> drivers;
  Bytes added;
  for (const char *name : {"BoardInitDxe.ffs", "SetupItemDxe.ffs"}) {
    drivers.push_back({name, host::ReadInput(std::string(host::kImageDir) + "/" + name)});
    added.insert(added.end(), drivers.back().bytes.begin(), drivers.back().bytes.end());
  }
  fw::FdImage parsed = fw::ParseImage(image);
  const fw::FdFile &container = parsed.volumes[0].files[0];
  size_t at = container.offset + container.headerSize + Compressed(parsed).offset + Compressed(parsed).dataOffset;
  fw::LzmaHeader h = fw::LzmaHeaderOf(&image[at], Compressed(parsed).size - Compressed(parsed).dataOffset);
  size_t addedCompressed = fw::LzmaEncode(added, fw::LzmaSettingsLike(h, fw::LZMA_DEFAULT_PRESET, added.size())).size() -
                           fw::LZMA_ALONE_HEADER_SIZE;

  Sizes original = SizesOf(image);
  auto start = std::chrono::steady_clock::now();
  std::string report;
  Bytes inserted = fw::InsertFiles(image, drivers, {}, &report);
  std::printf("  insert: %.2f s\n  %s", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              report.c_str());
  Sizes grown = SizesOf(inserted);
  EXPECT_LE(grown.compressed, original.compressed + addedCompressed);

  std::vector<Guid> names;
  for (const fw::InsertFile &d : drivers) names.push_back(fw::GuidAt(d.bytes.data()));
  Bytes removed = fw::RemoveFiles(inserted, names, {});
  Sizes back = SizesOf(removed);
  EXPECT_LE(back.compressed, grown.compressed);
  // The drivers' place in the nested volume is a pad file now; the flash
  // volume around it has all its free space again.
  EXPECT_GE(back.outerFree, original.outerFree);
}


// ---------------------------------------------------------------------------
// One rule for every command: a volume holds each file name once.

class Commands : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "fd_edit_cli.XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Put(const std::string &name, const Bytes &content) {
    std::string p = (dir_ / name).string();
    host::WriteOutput(p, content);
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(Commands, AVolumeHoldingANameTwiceIsDamagedForEveryCommand) {
  const std::string name = host::ToString(PLAIN_PEIM);
  Bytes marked = Peim(PLAIN_PEIM, 64);
  marked[fw::FFS_STATE_OFFSET] |= fw::FFS_STATE_MARKED_FOR_UPDATE;  // superseded by the copy behind it
  struct Case {
    const char *name;
    Bytes first;
    int status;  // of inspect and extract
  } cases[] = {{"two current copies", Peim(PLAIN_PEIM, 64), fw::EXIT_BAD_INPUT},
               {"the first marked for update", marked, fw::EXIT_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageLayout layout = DefaultLayout();
    layout.plainFiles = {c.first, Peim(PLAIN_PEIM, 32)};
    std::string image = Put("twice.fd", Image(layout)), out = (dir_ / "out.ffs").string();
    testsupport::ProgramRun inspect = testsupport::RunProgram(host::kFwpack, {"inspect", image});
    EXPECT_EQ(inspect.exit, c.status) << inspect.err;
    testsupport::ProgramRun extract = testsupport::RunProgram(host::kFwpack, {"extract", image, name, "-o", out});
    EXPECT_EQ(extract.exit, c.status) << extract.err;
    testsupport::ProgramRun insert =
        testsupport::RunProgram(host::kFwpack, {"insert", image, Put("new.ffs", Peim(NEW_PEIM, 8)), "-o", (dir_ / "o.fd").string()});
    EXPECT_EQ(insert.exit, c.status) << insert.err;
    if (c.status == fw::EXIT_OK) {
      EXPECT_EQ(inspect.out.find("FAULT"), std::string::npos) << inspect.out;
      EXPECT_EQ(host::ReadInput(out).size(), Peim(PLAIN_PEIM, 32).size()) << "not the current copy";
      continue;
    }
    const std::string fault = "file at 0xC8 (" + name + "): the file at 0x60 has the same name";
    size_t line = inspect.out.find("file at 0xC8 " + name);
    ASSERT_NE(line, std::string::npos) << inspect.out;
    std::string second = inspect.out.substr(line, inspect.out.find('\n', line) - line);
    EXPECT_NE(second.find("FAULT: the file at 0x60 has the same name"), std::string::npos) << second;
    EXPECT_EQ(second.find("checksums ok"), std::string::npos) << second;
    for (const testsupport::ProgramRun *r : {&inspect, &extract, &insert})
      EXPECT_NE(r->err.find(fault), std::string::npos) << r->err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The same name in two volumes is no damage; extract cannot tell which one is meant.
  ImageLayout two = DefaultLayout();
  two.innerFiles = {Peim(PLAIN_PEIM, 100)};
  std::string image = Put("two.fd", Image(two));
  testsupport::ProgramRun r = testsupport::RunProgram(host::kFwpack, {"extract", image, name, "-o", (dir_ / "x.ffs").string()});
  EXPECT_EQ(r.exit, fw::EXIT_CANNOT_APPLY) << r.err;
  EXPECT_NE(r.err.find("is in 2 volumes of the image"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::RunProgram(host::kFwpack, {"inspect", image}).exit, fw::EXIT_OK);
}

TEST_F(Commands, AnAprioriListOfPartGuidsIsDamagedForEveryCommand) {
  ImageLayout layout = DefaultLayout();
  Bytes raw(PLAIN_PEIM.bytes.begin(), PLAIN_PEIM.bytes.end());
  raw.resize(20, 0);
  layout.plainFiles = {File(fw::PEI_APRIORI_FILE, fw::FV_FILETYPE_FREEFORM, Section(fw::SECTION_RAW, raw)),
                       Peim(PLAIN_PEIM, 64)};
  std::string image = Put("apriori.fd", Image(layout));
  const std::string fault = "a-priori list of 20 bytes is no whole number of GUIDs";
  testsupport::ProgramRun inspect = testsupport::RunProgram(host::kFwpack, {"inspect", image});
  EXPECT_EQ(inspect.exit, fw::EXIT_BAD_INPUT);
  EXPECT_NE(inspect.out.find("FAULT: " + fault), std::string::npos) << inspect.out;
  testsupport::ProgramRun remove =
      testsupport::RunProgram(host::kFwpack, {"remove", image, host::ToString(PLAIN_PEIM), "-o", (dir_ / "o.fd").string()});
  EXPECT_EQ(remove.exit, fw::EXIT_BAD_INPUT);
  EXPECT_NE(remove.err.find(fault), std::string::npos) << remove.err;
}

// ---------------------------------------------------------------------------
// Images of other machines: read with their own relocation types, and a
// driver that their core would not start is inserted with a warning.

// A driver file whose image is SetupItemDxe's with its machine field set to `machine`.
Bytes DriverFor(uint16_t machine, const Guid &name) {
  Bytes efi = host::ReadInput(std::string(host::kImageDir) + "/SetupItemDxe.efi");
  host::PeImage pe = host::ParsePe(efi);
  host::Write16(efi, pe.peOffset + 4, machine);
  fw::FfsBuilder b;
  b.Add(fw::SECTION_DXE_DEPEX, {fw::DEPEX_TRUE, fw::DEPEX_END});
  b.Add(fw::SECTION_PE32, efi);
  return b.Finish(name, fw::FV_FILETYPE_DRIVER);
}

TEST(OtherMachines, ImagesReadAndForeignDriversDrawAWarning) {
  ImageLayout layout = DefaultLayout();
  layout.plainFiles = {DriverFor(host::MACHINE_ARM64, PLAIN_PEIM)};
  Bytes image = Image(layout);
  // AArch64's DIR64 fixups are its own: the image reads, no note.
  std::string listing = fw::DescribeImage(fw::ParseImage(image));
  EXPECT_NE(listing.find("PE32+ machine 0xAA64 (AArch64), subsystem 11"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("not read"), std::string::npos) << listing;

  struct Case {
    const char *name;
    uint16_t machine;
    bool warned;
  } cases[] = {{"x64 into AArch64", host::MACHINE_X64, true},
               {"AArch64 into AArch64", host::MACHINE_ARM64, false},
               {"EBC runs anywhere", host::MACHINE_EBC, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    fw::InsertOptions o = Into(PLAIN);
    fw::InsertFiles(image, {{"new.ffs", DriverFor(c.machine, NEW_PEIM)}}, o, nullptr, &warnings);
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned)
      EXPECT_EQ(warnings[0], "new.ffs holds an image for x64 (0x8664), but the images of volume at 0x8000 are for "
                             "AArch64 (0xAA64): its core will not start it");
  }
  // replace warns alike: the volume's images, the one replaced among them, are AArch64.
  std::vector<std::string> warnings;
  fw::ReplaceFiles(image, {{"x64.ffs", DriverFor(host::MACHINE_X64, PLAIN_PEIM)}}, Into(PLAIN), nullptr, &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("x64.ffs holds an image for x64 (0x8664)"), std::string::npos) << warnings[0];
}

// ---------------------------------------------------------------------------
// A file that runs in place never moves without being rebased.

// BoardInitPei's image in a PEIM of `name`, with `extra` bytes of RAW section behind it.
Bytes XipPeim(const Guid &name, size_t extra = 0) {
  fw::FfsBuilder b;
  b.Add(fw::SECTION_PEI_DEPEX, {fw::DEPEX_TRUE, fw::DEPEX_END});
  b.AddAligned(fw::SECTION_PE32, host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.efi"), 32, 0);
  if (extra) b.Add(fw::SECTION_RAW, Bytes(extra, 0x3C));
  return b.Finish(name, fw::FV_FILETYPE_PEIM);
}

// Where file `name` and its PE32 image lie in `image`, in flash (through FV
// image sections, not compressed ones).
struct Placed {
  size_t file = 0, fileSize = 0, image = 0, imageSize = 0;
};

std::optional<Placed> Find(const std::vector<fw::FdVolume> &volumes, size_t base, const Guid &name, bool top);

std::optional<Placed> FindIn(const std::vector<fw::FdSection> &sections, size_t base, const Guid &name) {
  for (const fw::FdSection &s : sections)
    if (auto hit = Find(s.volumes, base + s.offset + s.headerSize, name, false)) return hit;
  return std::nullopt;
}

std::optional<Placed> Find(const std::vector<fw::FdVolume> &volumes, size_t base, const Guid &name, bool top) {
  for (const fw::FdVolume &v : volumes) {
    size_t at = top ? v.offset : base;
    for (const fw::FdFile &f : v.files) {
      size_t file = at + f.offset;
      if (f.name == name && f.Valid())
        for (const fw::FdSection &s : f.sections)
          if (s.type == fw::SECTION_PE32)
            return Placed{file, f.size, file + f.headerSize + s.offset + s.headerSize, s.size - s.headerSize};
      if (auto hit = FindIn(f.sections, file + f.headerSize, name)) return hit;
    }
  }
  return std::nullopt;
}

Placed Locate(const Bytes &image, const Guid &name) {
  std::optional<Placed> p = Find(fw::ParseImage(image).volumes, 0, name, true);
  if (!p) throw std::runtime_error("no file " + host::ToString(name));
  return *p;
}

uint64_t FlashBaseOf(const Bytes &image) { return (uint64_t(1) << 32) - image.size(); }

// Rebases file `name`'s image for where it lies in flash and mends its data checksum.
void BaseForItsPlace(Bytes &image, const Guid &name) {
  Placed p = Locate(image, name);
  Bytes pe(image.begin() + long(p.image), image.begin() + long(p.image + p.imageSize));
  host::RebasePeFile(pe, FlashBaseOf(image) + p.image);
  std::copy(pe.begin(), pe.end(), image.begin() + long(p.image));
  image[p.file + fw::FFS_DATA_CHECKSUM_OFFSET] = 0;
  image[p.file + fw::FFS_DATA_CHECKSUM_OFFSET] = uint8_t(-Sum8(&image[p.file + 24], p.fileSize - 24));
}

// The image of file `name` is BoardInitPei's, based for `base` (nullopt: as linked).
void ExpectImageBasedFor(const Bytes &image, const Guid &name, std::optional<uint64_t> base) {
  Placed p = Locate(image, name);
  Bytes want = host::ReadInput(std::string(host::kImageDir) + "/BoardInitPei.efi");
  if (base) host::RebasePeFile(want, *base);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + long(p.image)))
      << "not based for " << (base ? host::Hex(*base) : "its link address");
}

// A nested volume in flash that grows moves the one behind it in the same
// file; the PEIMs of that one, based to run where they lie, are rebased.
TEST(InPlace, PeimsOfAVolumeMovedInFlashAreRebased) {
  const Guid A = G("0E000000-0000-4000-8000-00000000000A"), B = G("0E000000-0000-4000-8000-00000000000B");
  for (bool based : {true, false}) {
    SCOPED_TRACE(based ? "based for its place" : "as linked");
    Bytes first = Peim(OLD_PEIM, 100);
    Bytes full = Volume({0x1000, true, 7, A, {first, Peim(NEXT_FILE, 0x1000 - 0x60 - (first.size() + 7) / 8 * 8 - 16 - 36)}});
    Bytes behind = Volume({0x1800, true, 7, B, {XipPeim(PLAIN_PEIM)}});
    Bytes sections = Section(fw::SECTION_FIRMWARE_VOLUME_IMAGE, full);
    Bytes second = Section(fw::SECTION_FIRMWARE_VOLUME_IMAGE, behind);
    sections.insert(sections.end(), second.begin(), second.end());
    Bytes image = Volume({0x8000, true, 4, OUTER, {File(CONTAINER, 0x0B, sections, 0)}});
    if (based) BaseForItsPlace(image, PLAIN_PEIM);
    size_t was = Locate(image, PLAIN_PEIM).image;

    std::string report;
    Bytes out = fw::InsertFiles(image, {{"new.ffs", Peim(NEW_PEIM, 300)}}, Into(A), &report);
    size_t now = Locate(out, PLAIN_PEIM).image;
    ASSERT_GT(now, was) << "volume B did not move: " << report;
    EXPECT_EQ((now - was) % 0x100, 0u) << "moved by whole blocks of the volume in front";
    ExpectImageBasedFor(out, PLAIN_PEIM, based ? std::optional<uint64_t>(FlashBaseOf(out) + now) : std::nullopt);
    EXPECT_EQ(report.find("rebased to run there") != std::string::npos, based) << report;
  }
}

// A replacement that does not fit where the old file lay goes behind the last
// file: when it was based for the old place, it is rebased for the new one.
TEST(InPlace, ReplacementMovedBehindTheLastFileIsRebased) {
  for (bool based : {true, false}) {
    SCOPED_TRACE(based ? "based for the old place" : "as linked");
    Bytes image = Volume({0x4000, true, 7, PLAIN, {XipPeim(PLAIN_PEIM), Peim(NEXT_FILE, 8)}});
    BaseForItsPlace(image, PLAIN_PEIM);
    Placed old = Locate(image, PLAIN_PEIM);
    // The next build, larger; prepared to run where the old one lies.
    Bytes next = Volume({0x4000, true, 7, PLAIN, {XipPeim(PLAIN_PEIM, 64), Peim(NEXT_FILE, 8)}});
    if (based) BaseForItsPlace(next, PLAIN_PEIM);
    Placed p = Locate(next, PLAIN_PEIM);
    Bytes file(next.begin() + long(p.file), next.begin() + long(p.file + p.fileSize));
    file[fw::FFS_STATE_OFFSET] = fw::FFS_STATE_COMPLETE;

    std::string report;
    Bytes out = fw::ReplaceFiles(image, {{"next.ffs", file}}, Into(PLAIN), &report);
    size_t now = Locate(out, PLAIN_PEIM).image;
    ASSERT_GT(now, old.image) << "not moved: " << report;
    ExpectImageBasedFor(out, PLAIN_PEIM, based ? std::optional<uint64_t>(FlashBaseOf(out) + now) : std::nullopt);
  }
}

}  // namespace
