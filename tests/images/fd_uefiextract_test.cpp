// Every image the image commands write for Debian's firmware builds, read by
// an independent parser of the format: UEFIExtract (Debian's uefitool-cli).
// It must list the files placed and print no warning the input did not
// already draw. Skipped where the tool or an image is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/build_paths.h"
#include "edit.h"
#include "host/file_io.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

// A program's standard error after its standard output, as a shell's 2>&1 shows them.
testsupport::ProgramRun RunMerged(const std::string &program, const std::vector<std::string> &args,
                            const std::string &cwd = "") {
  testsupport::RunOptions options;
  options.mergeOutput = true;
  options.cwd = cwd;
  return testsupport::RunProgram(program, args, options);
}

bool HaveUefiExtract() { return RunMerged("sh", {"-c", "command -v UEFIExtract"}).exit == 0; }

struct Reading {
  std::set<std::string> warnings;  // what UEFIExtract says besides its report
  std::string report;
};

// UEFIExtract writes IMAGE.report.txt beside the image and prints its
// warnings; each run works on a copy in a folder of its own.
Reading Read(const std::string &image, const fs::path &work) {
  fs::create_directories(work);
  fs::path copy = work / "image.fd";
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  testsupport::ProgramRun r = RunMerged("UEFIExtract", {"image.fd", "report"}, work.string());
  Reading out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.warnings.insert(line);
  std::ifstream report(work / "image.fd.report.txt");
  out.report.assign(std::istreambuf_iterator<char>(report), {});
  return out;
}

std::string GuidOf(const std::string &ffs) {
  fw::Bytes b = host::ReadInput(ffs);
  host::Guid g;
  std::copy_n(b.begin(), 16, g.bytes.begin());
  return host::ToString(g);
}

class UefiExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is missing (Debian package uefitool-cli)";
    dir_ = fs::temp_directory_path() /
           ("fd_uefiextract_" + std::to_string(getpid()) + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one fwpack command writing `out`, then reads `out` independently.
  Reading Changed(const std::string &input, const std::string &arguments, const std::string &out) {
    testsupport::ProgramRun r = RunMerged(host::kFwpack, testsupport::Words(arguments));
    EXPECT_EQ(r.exit, 0) << arguments << "\n" << r.out;
    std::printf("  fwpack %s: %.2f s\n", arguments.substr(0, arguments.find(' ')).c_str(), r.seconds);
    Reading before = Read(input, dir_ / "before"), after = Read(out, dir_ / "after");
    for (const std::string &w : after.warnings)
      EXPECT_TRUE(before.warnings.count(w)) << "UEFIExtract warns on the output of " << arguments << ": " << w;
    return after;
  }

  fs::path dir_;
};

const std::string kImages = host::kImageDir;

TEST_F(UefiExtract, ReadsEveryCommandsOutputOfOvmfX64) {
  const std::string ovmf = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!fs::exists(ovmf)) GTEST_SKIP() << ovmf << " is missing (Debian package ovmf)";
  const std::string dxe = kImages + "/BoardInitDxe.ffs", setup = kImages + "/SetupItemDxe.ffs";
  const std::string inserted = (dir_ / "inserted.fd").string(), replaced = (dir_ / "replaced.fd").string(),
                    removed = (dir_ / "removed.fd").string();
  Reading r = Changed(ovmf, "insert " + ovmf + " " + dxe + " " + setup + " --apriori -o " + inserted, inserted);
  EXPECT_NE(r.report.find(GuidOf(dxe)), std::string::npos);
  EXPECT_NE(r.report.find(GuidOf(setup)), std::string::npos);
  EXPECT_NE(r.report.find("DXE apriori file"), std::string::npos);
  r = Changed(inserted, "replace " + inserted + " " + dxe + " " + setup + " -o " + replaced, replaced);
  EXPECT_NE(r.report.find(GuidOf(dxe)), std::string::npos);
  r = Changed(replaced, "remove " + replaced + " " + GuidOf(dxe) + " -o " + removed, removed);
  EXPECT_EQ(r.report.find(GuidOf(dxe)), std::string::npos);
  EXPECT_NE(r.report.find(GuidOf(setup)), std::string::npos);
  // The check itself: a volume header fwpack had damaged would be seen.
  fw::Bytes damaged = host::ReadInput(removed, fw::FD_MAX_IMAGE_SIZE);
  damaged[44] ^= 0x01;  // the outer volume's attributes, under its header checksum
  const std::string bad = (dir_ / "damaged.fd").string();
  host::WriteOutput(bad, damaged);
  EXPECT_GT(Read(bad, dir_ / "damaged").warnings.size(), Read(removed, dir_ / "removed").warnings.size());
}

TEST_F(UefiExtract, ReadsTheTeFormReplacingThePeFormInOvmfIa32) {
  const std::string ovmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  if (!fs::exists(ovmf)) GTEST_SKIP() << ovmf << " is missing (Debian package ovmf-ia32)";
  const std::string pe = kImages + "/BoardInitPei.ffs", te = kImages + "/BoardInitPei.te.ffs";
  const std::string inserted = (dir_ / "inserted.fd").string(), replaced = (dir_ / "replaced.fd").string();
  Changed(ovmf, "insert " + ovmf + " " + pe + " -o " + inserted, inserted);
  Reading r = Changed(inserted, "replace " + inserted + " " + te + " -o " + replaced, replaced);
  EXPECT_NE(r.report.find(GuidOf(te)), std::string::npos);
  EXPECT_NE(r.report.find("TE image section"), std::string::npos);
  // What extract gives is the TE form as the volume stores it.
  const std::string out = (dir_ / "out.ffs").string();
  ASSERT_EQ(RunMerged(host::kFwpack, {"extract", replaced, GuidOf(te), "-o", out}).exit, 0);
  fw::Bytes got = host::ReadInput(out), want = host::ReadInput(te);
  want[fw::FFS_STATE_OFFSET] = uint8_t(~want[fw::FFS_STATE_OFFSET]);  // OVMF's volumes erase to ones
  EXPECT_EQ(got, want);
}

// Debian's AAVMF: 16 bytes free in the DXE volume inside the LZMA section,
// hundreds of kilobytes in the volume around it.
TEST_F(UefiExtract, ReadsAavmfWithItsDxeVolumeGrown) {
  const std::string aavmf = "/usr/share/AAVMF/AAVMF_CODE.fd";
  if (!fs::exists(aavmf)) GTEST_SKIP() << aavmf << " is missing (Debian package qemu-efi-aarch64)";
  const std::string dxe = kImages + "/BoardInitDxe.ffs", setup = kImages + "/SetupItemDxe.ffs";
  const std::string inserted = (dir_ / "inserted.fd").string();
  Reading r = Changed(aavmf, "insert " + aavmf + " " + dxe + " " + setup + " --apriori -o " + inserted, inserted);
  EXPECT_NE(r.report.find(GuidOf(dxe)), std::string::npos);
  EXPECT_NE(r.report.find(GuidOf(setup)), std::string::npos);
  fw::FdImage before = fw::ParseImage(host::ReadInput(aavmf, fw::FD_MAX_IMAGE_SIZE));
  fw::FdImage after = fw::ParseImage(host::ReadInput(inserted, fw::FD_MAX_IMAGE_SIZE));
  std::vector<const fw::FdVolume *> was = fw::AllVolumes(before), now = fw::AllVolumes(after);
  ASSERT_EQ(was.size(), now.size());
  bool grew = false;
  for (size_t i = 0; i < was.size(); i++) grew = grew || now[i]->length > was[i]->length;
  EXPECT_TRUE(grew) << "no volume grew";
}

}  // namespace
