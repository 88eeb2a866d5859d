// fwpack as an unfriendly user drives it: unreadable inputs, unwritable
// outputs, wrong command lines and inputs built to exhaust a parser. Each
// must end with the documented exit status, one line on standard error that
// names the file or option, and no output file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/build_paths.h"
#include "depex.h"
#include "exit_codes.h"
#include "ffs.h"
#include "host/file_io.h"
#include "host/pe_image.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using Result = testsupport::ProgramRun;

class Fwpack : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/fwpack_cli_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string Put(const std::string &name, const host::Bytes &bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                     std::streamsize(bytes.size()));
    return Path(name);
  }

  // Runs fwpack with `args`, no shell between, killed after `limit` seconds.
  Result Run(const std::vector<std::string> &args, double limit = 30) const {
    testsupport::RunOptions options;
    options.limit = limit;
    return testsupport::RunProgram(host::kFwpack, args, options);
  }

  // Files left in the work folder other than `keep`: an output or a
  // temporary file that should not be there.
  std::vector<std::string> Leftovers(const std::set<std::string> &keep) const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_))
      if (!keep.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
  }

  std::string dir_;
};

// One line on standard error that holds every part of `parts`.
void ExpectOneLine(const Result &r, int exitCode, const std::vector<std::string> &parts) {
  EXPECT_EQ(r.exit, exitCode) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
  for (const std::string &part : parts) EXPECT_NE(r.err.find(part), std::string::npos) << part << " not in: " << r.err;
}

std::string Image(const char *file) { return std::string(host::kImageDir) + "/" + std::string(file); }

std::vector<std::string> PeimArgs(const std::string &image, const std::string &depex) {
  return {"ffs", "--type", "peim", "--guid", "2E85D0D4-DB88-4D74-8CC8-B34B9A71953A", "--name", "BoardInitPei",
          "--depex", depex, "--image", image};
}

// How an input can be unreadable, and what fwpack must say.
enum class BadInput { Missing, Folder, Device, Fifo, TooBig };

struct InputCase {
  const char *name;
  BadInput kind;
  const char *message;
};

const InputCase kBadInputs[] = {
    {"Missing", BadInput::Missing, "cannot open: No such file"},
    {"Folder", BadInput::Folder, "is a folder, not a regular file"},
    {"Device", BadInput::Device, "is a device, not a regular file"},
    {"Fifo", BadInput::Fifo, "is a FIFO, not a regular file"},
    {"TooBig", BadInput::TooBig, "bytes, more than the"},
};

// Every way a command takes an input file, with the bad one as `{}`.
const std::vector<std::vector<std::string>> kReaders = {
    {"inspect", "{}"},
    {"te", "{}", "-o", "out"},
    {"compact", "{}", "out"},
    {"ffs", "--type", "peim", "--guid", "2E85D0D4-DB88-4D74-8CC8-B34B9A71953A", "--name", "X", "--depex",
     Image("BoardInitPei.depex"), "--image", "{}", "-o", "out"},
    {"ffs", "--type", "peim", "--guid", "2E85D0D4-DB88-4D74-8CC8-B34B9A71953A", "--name", "X", "--depex", "{}",
     "--image", Image("BoardInitPei.efi"), "-o", "out"},
    {"size", "{}", "-o", "out"},
    {"size", Image("BoardInitPei.efi"), "--map", "BoardInitPei.efi={}", "-o", "out"},
};

TEST_F(Fwpack, RefusesEveryInputThatIsNoRegularFileOfBoundedSize) {
  for (const InputCase &c : kBadInputs) {
    std::string bad;
    switch (c.kind) {
      case BadInput::Missing: bad = Path("missing.bin"); break;
      case BadInput::Folder: bad = Path("folder"), fs::create_directory(bad); break;
      case BadInput::Device: bad = "/dev/zero"; break;
      case BadInput::Fifo: bad = Path("fifo"), mkfifo(bad.c_str(), 0600); break;
      case BadInput::TooBig:
        // Sparse: costs no disk, but reading it without a cap would take 64 MiB and more.
        bad = Path("big.ffs");
        ASSERT_EQ(truncate(Put("big.ffs", {}).c_str(), off_t(host::MAX_INPUT_BYTES) + 1), 0);
        break;
    }
    for (std::vector<std::string> args : kReaders) {
      std::string shown;
      for (std::string &a : args) {
        if (size_t at = a.find("{}"); at != std::string::npos) a.replace(at, 2, bad);
        if (a == "out") a = Path("out");
        shown += a + " ";
      }
      SCOPED_TRACE(std::string(c.name) + ": fwpack " + shown);
      Result r = Run(args, 20);
      ExpectOneLine(r, fw::EXIT_BAD_INPUT, {bad + ": ", c.message});
      EXPECT_LT(r.seconds, 10) << "a FIFO without writer must not be waited for";
      EXPECT_FALSE(fs::exists(Path("out")));
    }
    EXPECT_EQ(Leftovers({"folder", "fifo", "big.ffs"}), std::vector<std::string>{}) << c.name;
  }
}

struct OutputCase {
  const char *name;
  std::string output;  // "{dir}" stands for the work folder
  int exitCode;
  const char *message;
};

TEST_F(Fwpack, WritesWholeOutputsOrNoneWithTheReason) {
  std::string efi = Put("in.efi", host::ReadInput(Image("BoardInitPei.efi")));
  std::string depex = Put("in.depex", host::ReadInput(Image("BoardInitPei.depex")));
  fs::create_directory(Path("folder"));
  const OutputCase outputs[] = {
      {"FullDevice", "/dev/full", fw::EXIT_OUTPUT, "No space left on device"},
      {"MissingFolder", "{dir}/no/such/folder/out", fw::EXIT_OUTPUT, "No such file or directory"},
      {"Folder", "{dir}/folder", fw::EXIT_OUTPUT, "it is a folder"},
      {"OverTheInput", efi, fw::EXIT_USAGE, "it is one of the input files"},
  };
  const std::vector<std::vector<std::string>> writers = {
      {"depex", "TRUE", "-o"},
      {"te", efi, "-o"},
      {"compact", efi},
      {"size", efi, "-o"},
  };
  auto ffs = PeimArgs(efi, depex);
  ffs.push_back("-o");
  host::Bytes before = host::ReadInput(efi);
  for (const OutputCase &c : outputs) {
    std::string output = c.output;
    if (size_t at = output.find("{dir}"); at != std::string::npos) output.replace(at, 5, dir_);
    for (std::vector<std::string> args : writers) {
      if (args[0] == "depex" && output == efi) continue;  // depex reads no file
      args.push_back(output);
      SCOPED_TRACE(std::string(c.name) + ": fwpack " + args[0]);
      ExpectOneLine(Run(args), c.exitCode, {"cannot write " + output + ": ", c.message});
    }
    ffs.push_back(output);
    SCOPED_TRACE(std::string(c.name) + ": fwpack ffs");
    ExpectOneLine(Run(ffs), c.exitCode, {"cannot write " + output + ": ", c.message});
    ffs.pop_back();
    EXPECT_EQ(Leftovers({"in.efi", "in.depex", "folder"}), std::vector<std::string>{});
  }
  EXPECT_TRUE(host::ReadInput(efi) == before) << "an input was overwritten";

  // A file that exists keeps its content when the new one cannot be made.
  std::string kept = Put("kept.ffs", {1, 2, 3});
  ffs.push_back(kept);
  ffs.push_back("--xip-base");
  ffs.push_back("0x10");  // misaligned: fails after the inputs were read
  EXPECT_EQ(Run(ffs).exit, fw::EXIT_USAGE);
  EXPECT_EQ(host::ReadInput(kept), (host::Bytes{1, 2, 3}));

  // A device is written in place.
  Result r = Run({"size", efi, "-o", "/dev/stdout"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("in.efi"), std::string::npos);
}

// A file-size limit (ulimit -f) smaller than the output ends fwpack with
// SIGXFSZ in the middle of its write: the temporary file goes with it.
TEST_F(Fwpack, StoppedByASignalWhileWritingLeavesNothingBehind) {
  std::string efi = Put("in.efi", host::ReadInput(Image("BoardInitPei.efi")));
  Result r = testsupport::RunProgram("prlimit", {"--fsize=1024", host::kFwpack, "te", efi, "-o", Path("out.te")});
  EXPECT_EQ(r.exit, 128 + SIGXFSZ) << r.err;
  EXPECT_EQ(Leftovers({"in.efi"}), std::vector<std::string>{});
}

TEST_F(Fwpack, ReportsToAStandardOutputThatFailsWithExitStatusThree) {
  testsupport::RunOptions toFull;
  toFull.stdoutPath = "/dev/full";
  Result r = testsupport::RunProgram(host::kFwpack, {"inspect", Image("BoardInitDxe.ffs")}, toFull);
  EXPECT_EQ(r.exit, fw::EXIT_OUTPUT) << r.err;
  EXPECT_NE(r.err.find("cannot write to standard output: No space left"), std::string::npos) << r.err;
}

struct UsageCase {
  std::vector<std::string> args;
  std::vector<std::string> message;  // each part must appear
};

TEST_F(Fwpack, NamesTheOptionAndWhatItExpectsForABadCommandLine) {
  std::string efi = Image("BoardInitPei.efi"), depex = Image("BoardInitPei.depex");
  auto ffs = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = PeimArgs(efi, depex);
    a.insert(a.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "-o") == extra.end()) a.insert(a.end(), {"-o", Path("out")});
    return a;
  };
  const UsageCase cases[] = {
      {{}, {"no subcommand given", "inspect"}},
      {{"frobnicate"}, {"unknown subcommand 'frobnicate'", "depex"}},
      {{"inspect", "--frob", efi}, {"--frob"}},
      {{"depex", "TRUE"}, {"--output is required"}},
      {{"depex", "TRUE", "-o", ""}, {"--output", "empty"}},
      {{"depex", "", "-o", Path("out")}, {"expression", "empty"}},
      {{"depex", "--kind", "smm", "TRUE", "-o", Path("out")}, {"--kind", "smm"}},
      {{"depex", "TRUE AND", "-o", Path("out")}, {"expression: ", "operand"}},
      {{"depex", "gNoSuchGuid", "-o", Path("out")}, {"expression: ", "'gNoSuchGuid'"}},
      {{"depex", "TRUE \x1b[2J", "-o", Path("out")}, {"'\\x1B[2J'"}},
      {ffs({"--xip-base", "-1"}), {"--xip-base: '-1' is not an address"}},
      {ffs({"--xip-base", "12abc"}), {"--xip-base: '12abc' is not an address"}},
      {ffs({"--xip-base", "0x"}), {"--xip-base: '0x' is not an address"}},
      {ffs({"--xip-base", "18446744073709551616"}), {"--xip-base: '18446744073709551616' is not an address"}},
      {ffs({"--xip-base", "0xFFFFFFFFFFFFFFE8"}), {"--xip-base 0xFFFFFFFFFFFFFFE8 is out of range", "fits at 0x0 to 0x"}},
      {ffs({"--xip-base", "0xFFFFFFE8"}), {"--xip-base 0xFFFFFFE8 is out of range"}},
      {ffs({"--xip-base", "0xFFF81000"}), {"--xip-base 0xFFF81000", "128-byte boundary", "0x68 more than"}},
      {ffs({"--build", "65536"}), {"--build: '65536' is out of range: 0x0 to 0xFFFF"}},
      {ffs({"--build", " 1"}), {"--build: ' 1' is not a build number"}},
      {{"ffs", "--type", "driver", "--guid", "2E85D0D4-DB88", "--name", "X", "--depex", depex, "--image", efi, "-o",
        Path("out")},
       {"--guid: '2E85D0D4-DB88' is not a GUID"}},
      {ffs({"--name", "Other"}), {"--name", "At Most 1"}},
      {ffs({"--name", "Caf\xc3\xa9"}), {"--name: 'Caf\\xC3\\xA9' holds other than printable ASCII"}},
      {ffs({"--version", ""}), {"--version", "empty"}},
      {ffs({"--pei-machine", "arm"}), {"--pei-machine", "arm"}},
      {{"inspect", "--erase-polarity", "2", efi}, {"--erase-polarity", "2"}},
      {{"size", efi, "--goal", "BoardInitPei.efi"}, {"--goal wants FILE=BYTES, not 'BoardInitPei.efi'"}},
      {{"size", efi, "--goal", "BoardInitPei.efi=-4"}, {"--goal", "'-4' is not a number of bytes"}},
      {{"size", efi, "--goal", "Other.efi=4096"}, {"--goal 'Other.efi=4096' names none of the files"}},
      {{"size", efi, "--map", "Other.efi=x.map"}, {"--map 'Other.efi=x.map' names none of the files"}},
      {{"size", efi, "--map", "=x.map"}, {"--map wants IMAGE=LINKER_MAP"}},
      {{"size", Image("BoardInitPei.te"), "--map", "BoardInitPei.te=" + efi}, {"--map", "is no PE image"}},
  };
  for (const UsageCase &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += host::Quote(a) + " ";
    SCOPED_TRACE("fwpack " + shown);
    Result r = Run(c.args);
    EXPECT_EQ(r.exit, fw::EXIT_USAGE) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    for (const std::string &part : c.message) EXPECT_NE(r.err.find(part), std::string::npos) << part << " not in: " << r.err;
    EXPECT_EQ(r.err.find("0x-"), std::string::npos) << "quotes text nobody typed: " << r.err;
    EXPECT_FALSE(fs::exists(Path("out")));
  }
}

TEST_F(Fwpack, HelpDocumentsTheExitCodes) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"ffs", "--help"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Exit status: 0 done; 1 an input file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 the command line is wrong"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 an output could not be"), std::string::npos) << r.out;
  }
}

TEST_F(Fwpack, RefusesALinkerMapThatIsNone) {
  std::string efi = Image("BoardInitPei.efi");
  const std::pair<std::string, std::string> maps[] = {
      {"", "line 1: the file is empty"},
      {"just some text\n", "line 1: no linker map"},
      {"Address  Size     Align Out     In      Symbol\n00000220 00000724  4096 .text\nnonsense here\n",
       "line 3: not a map line"},
      {"Address  Size     Align Out     In      Symbol\n-0000220 00000724  4096 .text\n", "line 2: not a map line"},
      {"Address  Size     Align Out     In      Symbol\n00000220 10000000000  4096 .text\n",
       "line 2: size 0x10000000000"},
  };
  for (const auto &[text, message] : maps) {
    std::string map = Put("bad.map", host::Bytes(text.begin(), text.end()));
    ExpectOneLine(Run({"size", efi, "--map", "BoardInitPei.efi=" + map, "-o", Path("out")}), fw::EXIT_BAD_INPUT,
                  {map + ": " + message});
    EXPECT_FALSE(fs::exists(Path("out")));
  }
  // The build's own maps are read, and their symbols reported.
  Result r = Run({"size", efi, "--map", "BoardInitPei.efi=" + std::string(host::kImageDir) + "/BoardInitPei.map"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("by symbol:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BoardInitPeiEntry"), std::string::npos) << r.out;
}

// An input of the wrong kind is named for what it is; one named twice (under
// any name) is refused before anything is read; a map of another image is
// refused as the map it is.
TEST_F(Fwpack, SaysWhatAnInputIsWhenItIsTheWrongKindOrNamedTwice) {
  const std::string ovmf = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::string efi = Image("BoardInitDxe.efi"), ffs = Image("BoardInitDxe.ffs"), te = Image("BoardInitPei.te");
  std::string alias = Path("alias.ffs");
  fs::create_symlink(ffs, alias);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> message;
  } cases[] = {
      {{"inspect", efi}, {efi + ": is a PE32+ image (.efi), not a firmware file (.ffs): fwpack ffs makes one"}},
      {{"inspect", te}, {te + ": is a TE image (.te), not a firmware file (.ffs)"}},
      {{"insert", ovmf, efi, "-o", Path("out")}, {efi + ": is a PE32+ image (.efi), not a firmware file"}},
      {{"insert", ffs, ffs, "-o", Path("out")}, {"the same file as " + ffs + ", named twice"}},
      {{"insert", ovmf, ffs, alias, "-o", Path("out")}, {alias + ": the same file as " + ffs + ", named twice"}},
      {{"replace", ovmf, ffs, ffs, "-o", Path("out")}, {"named twice"}},
      {{"insert", Image("SetupItemDxe.ffs"), ffs, "-o", Path("out")},
       {"SetupItemDxe.ffs: is a single firmware file (.ffs), not a firmware image (.fd)"}},
      {{"size", efi, alias, ffs, "-o", Path("out")}, {ffs + ": the same file as " + alias + ", named twice"}},
      {{"size", efi, "--map", "BoardInitDxe.efi=" + Image("SetupItemDxe.map"), "-o", Path("out")},
       {"SetupItemDxe.map: not the map of " + efi + ": line ", "puts section .text at 0x"}},
      {{"size", efi, Image("BoardInitPei.efi"), "--map", "BoardInitDxe.efi=" + Image("BoardInitPei.map"), "-o",
        Path("out")},
       {"BoardInitPei.map: not the map of " + efi + ": "}},
  };
  for (const Case &c : cases) {
    if (!fs::exists(ovmf) && std::find(c.args.begin(), c.args.end(), ovmf) != c.args.end()) continue;
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    SCOPED_TRACE("fwpack " + shown);
    ExpectOneLine(Run(c.args), fw::EXIT_BAD_INPUT, c.message);
    EXPECT_FALSE(fs::exists(Path("out")));
  }
  // inspect lists a file once, however often it is named.
  Result r = Run({"inspect", ffs, alias});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(alias + ": the same file as " + ffs + ", listed above"), std::string::npos) << r.out;
  // The build's own maps match their images.
  EXPECT_EQ(Run({"size", efi, "--map", "BoardInitDxe.efi=" + Image("BoardInitDxe.map")}).exit, 0);
}

host::Bytes DepexFile(const host::Bytes &code) {
  fw::FfsBuilder b;
  b.Add(fw::SECTION_DXE_DEPEX, code);
  host::Bytes ffs = host::ReadInput(Image("SetupItemDxe.ffs"));
  fw::FfsFile f = fw::ParseFfs(ffs);
  for (const fw::FfsSection &s : f.sections)
    if (s.type != fw::SECTION_DXE_DEPEX) b.Add(s.type, s.content);
  return b.Finish(f.name, f.type);
}

// Expressions whose text form nests as deep as they are long: decoding them
// must take time and memory in proportion to their length (it once took
// minutes and gigabytes), and the text shown is bounded.
TEST_F(Fwpack, DecodesLongDependencyExpressionsInLinearTime) {
  struct Shape {
    const char *name;
    host::Bytes code;
  };
  constexpr size_t N = 20000;
  host::Bytes nots{fw::DEPEX_TRUE}, ands{fw::DEPEX_TRUE}, rightNested(N + 1, fw::DEPEX_TRUE);
  nots.insert(nots.end(), N, fw::DEPEX_NOT);
  for (size_t i = 0; i < N; i++) ands.push_back(fw::DEPEX_TRUE), ands.push_back(fw::DEPEX_AND);
  rightNested.insert(rightNested.end(), N, fw::DEPEX_OR);
  for (host::Bytes *c : {&nots, &ands, &rightNested}) c->push_back(fw::DEPEX_END);
  for (const Shape &s : {Shape{"NOT", nots}, Shape{"AND", ands}, Shape{"right-nested OR", rightNested}}) {
    SCOPED_TRACE(s.name);
    std::string file = Put("long.ffs", DepexFile(s.code));
    Result r = Run({"inspect", file}, 20);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_LT(r.seconds, 5);
    EXPECT_LT(r.out.size(), fw::MAX_DEPEX_TEXT + 2000);
    EXPECT_NE(r.out.find("(cut at"), std::string::npos);
  }
  // Nesting in the text form is bounded too, with one line and no crash.
  std::string deep = std::string(4000, '(') + "TRUE" + std::string(4000, ')');
  ExpectOneLine(Run({"depex", deep, "-o", Path("out")}), fw::EXIT_USAGE, {"more than 100 nested parentheses"});
  std::string notChain;
  for (size_t i = 0; i < N; i++) notChain += "NOT ";
  Result r = Run({"depex", notChain + "TRUE", "-o", Path("out")});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(host::ReadInput(Path("out")).size(), N + 2);
}

// A minimal IA32 image: one data section of `dataSize` bytes at RVA 0x1000
// (file offset 0x200) holding `sections` - 1 more empty ones in its table, and
// a relocation directory over the section's start with `fixups` HIGHLOW
// entries at one 4 KiB page.
host::Bytes MinimalPe(uint32_t dataSize, size_t fixups, uint16_t sections = 1) {
  host::Bytes f(0x200 + dataSize, 0);
  f[0] = 'M', f[1] = 'Z';
  host::Write32(f, 0x3C, 0x40);
  host::Write32(f, 0x40, 0x4550);
  host::Write16(f, 0x44, host::MACHINE_I386);
  host::Write16(f, 0x46, sections);
  host::Write16(f, 0x54, 224);
  size_t opt = 0x58;
  host::Write16(f, opt, 0x10B);
  host::Write32(f, opt + 16, 0x1000);
  host::Write32(f, opt + 28, 0x400000);
  host::Write32(f, opt + 32, 0x1000);
  host::Write32(f, opt + 36, 0x200);
  host::Write32(f, opt + 56, 0x1000 + dataSize);
  host::Write32(f, opt + 60, 0x200);
  host::Write16(f, opt + 68, host::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  host::Write32(f, opt + 92, 16);
  uint32_t relocSize = uint32_t(8 + 2 * fixups);
  host::Write32(f, opt + 96 + 8 * host::DIR_BASERELOC, 0x1000);
  host::Write32(f, opt + 96 + 8 * host::DIR_BASERELOC + 4, relocSize);
  size_t table = opt + 224;
  if (table + 40 * size_t(sections) > 0x200) f.insert(f.begin() + 0x200, table + 40 * sections - 0x200, 0);
  host::Write32(f, table + 8, dataSize);
  host::Write32(f, table + 12, 0x1000);
  host::Write32(f, table + 16, dataSize);
  host::Write32(f, table + 20, 0x200);
  host::Write32(f, table + 36, 0xC0000040);
  host::Write32(f, 0x200, 0x1000);
  host::Write32(f, 0x204, relocSize);
  for (size_t i = 0; i < fixups; i++) host::Write16(f, 0x208 + 2 * i, uint16_t(0x3000 | (0x100 + 4 * i) % 0x1000));
  return f;
}

// An image whose section data overlaps its own section table parses as PE,
// but its TE form would not: te, and ffs --te, write nothing then.
TEST_F(Fwpack, WritesNoImageItsOwnReaderRefuses) {
  host::Bytes pe = MinimalPe(0x1000, 0);
  size_t opt = 0x58, table = opt + 224;
  host::Write32(pe, opt + 96 + 8 * host::DIR_BASERELOC + 4, 0);  // no relocations
  host::Write32(pe, table + 20, uint32_t(table + 8));            // data from inside the table
  ASSERT_NO_THROW(host::ParsePe(pe));
  std::string efi = Put("overlap.efi", pe), depex = Put("in.depex", host::ReadInput(Image("BoardInitPei.depex")));
  std::vector<std::string> ffs = PeimArgs(efi, depex);
  ffs.insert(ffs.end(), {"--te", "-o", Path("out")});
  for (const std::vector<std::string> &args : {std::vector<std::string>{"te", efi, "-o", Path("out")}, ffs}) {
    SCOPED_TRACE("fwpack " + args[0]);
    ExpectOneLine(Run(args), fw::EXIT_BAD_INPUT, {efi + ": ", "its TE form would not read back: data of section"});
    EXPECT_FALSE(fs::exists(Path("out")));
  }
}

TEST(PeReader, BoundsSectionsAndFixupsByWhatAnImageCanHold) {
  // 4 KiB of data has room for 1,024 four-byte fixups.
  EXPECT_EQ(host::ParsePe(MinimalPe(0x1000, 1000)).fixups.size(), 1000u);
  try {
    host::ParsePe(MinimalPe(0x1000, 1025));
    ADD_FAILURE() << "overlapping fixups accepted";
  } catch (const host::FormatError &e) {
    EXPECT_NE(std::string(e.what()).find("more fixups than the 1024 its sections have room for"), std::string::npos)
        << e.what();
  }
  try {
    host::ParsePe(MinimalPe(0x1000, 10, 97));
    ADD_FAILURE() << "97 sections accepted";
  } catch (const host::FormatError &e) {
    EXPECT_NE(std::string(e.what()).find("97 sections"), std::string::npos) << e.what();
  }
}

}  // namespace
