// Mutants put into an image by the loader (BOARD_MUTANT): the guest sees the
// same bytes as from a file with the mutant in it, and a patch that does not
// fit the image's code is refused with one line naming it.
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/build_paths.h"
#include "host/pe_image.h"
#include "sim/emu/dxe_images.h"
#include "sim/emu/guest_image.h"
#include "sim/emu/mutant.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

std::string Built(const std::string &name) { return std::string(host::kImageDir) + "/" + name; }


class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "mutant-test.XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Scratch() { fs::remove_all(path_); }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// BOARD_MUTANT for the scope of one check.
class MutantVariable {
 public:
  explicit MutantVariable(const std::string &value) { setenv("BOARD_MUTANT", value.c_str(), 1); }
  ~MutantVariable() { unsetenv("BOARD_MUTANT"); }
};

// An instruction of SetupItemDxe's entry function, as Capstone decodes it.
struct Instruction {
  uint32_t rva = 0;
  std::vector<uint8_t> bytes;
  std::string mnemonic;
};

std::vector<Instruction> EntryInstructions() {
  host::PeImage pe = host::ParsePe(testsupport::ReadBytes(Built("SetupItemDxe.efi")));
  emu::SymbolMap map = emu::MapFor(pe, Built("SetupItemDxe.efi"));
  const emu::SymbolMap::Function *entry = nullptr;
  for (auto &f : map.Functions())
    if (f.rva == pe.entryPoint) entry = &f;
  if (!entry) return {};
  const host::PeSection *s = pe.SectionAt(entry->rva);
  const uint8_t *code = pe.file.data() + s->rawOffset + (entry->rva - s->virtualAddress);
  csh handle = 0;
  cs_open(CS_ARCH_X86, CS_MODE_64, &handle);
  cs_insn *insn = nullptr;
  size_t n = cs_disasm(handle, code, entry->size, entry->rva, 0, &insn);
  std::vector<Instruction> out;
  for (size_t i = 0; i < n; i++)
    out.push_back({(uint32_t)insn[i].address, std::vector<uint8_t>(insn[i].bytes, insn[i].bytes + insn[i].size),
                   insn[i].mnemonic});
  cs_free(insn, n);
  cs_close(&handle);
  return out;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// The image as the guest sees it: every byte of its mapping.
std::vector<uint8_t> GuestBytes(const std::string &path) {
  sim::Machine machine;
  emu::DxeImages images(machine);
  const emu::GuestImage &img = images.Load(path);
  std::vector<uint8_t> out(img.mappedSize);
  images.cpu().Read(img.base, out.data(), out.size());
  // The image's own address is in the relocated words: count from its base.
  host::Bytes laid = img.pe.Load(0);
  host::Bytes here = img.pe.Load(img.base);
  for (size_t i = 0; i < laid.size() && i < out.size(); i++)
    if (laid[i] != here[i]) out[i] = laid[i];
  return out;
}

std::string ErrorOf(const std::string &path) {
  try {
    sim::Machine machine;
    emu::DxeImages images(machine);
    images.Load(path);
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MutantLoad, GuestSeesTheBytesOfTheMutatedFile) {
  std::vector<Instruction> code = EntryInstructions();
  const Instruction *jcc = nullptr;
  for (auto &i : code)
    if (i.bytes.size() == 2 && (i.bytes[0] & 0xF0) == 0x70) jcc = &i;
  ASSERT_NE(jcc, nullptr) << "no short conditional jump in SetupItemDxeEntry";
  std::vector<uint8_t> inverted = {uint8_t(jcc->bytes[0] ^ 1), jcc->bytes[1]};

  Scratch dir;
  host::PeImage pe = host::ParsePe(testsupport::ReadBytes(Built("SetupItemDxe.efi")));
  const host::PeSection *s = pe.SectionAt(jcc->rva);
  host::Bytes file = pe.file;
  std::copy(inverted.begin(), inverted.end(), file.begin() + s->rawOffset + (jcc->rva - s->virtualAddress));
  std::ofstream(dir.File("SetupItemDxe.efi"), std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
  fs::copy_file(Built("SetupItemDxe.map"), dir.File("SetupItemDxe.map"));
  const std::vector<uint8_t> fromFile = GuestBytes(dir.File("SetupItemDxe.efi"));
  const std::vector<uint8_t> original = GuestBytes(Built("SetupItemDxe.efi"));

  char rva[16];
  std::snprintf(rva, sizeof rva, "%X", jcc->rva);
  // Both spellings of the image, and a patch for another image beside it, which stays out of this one.
  for (std::string patch : {"SetupItemDxe+0x" + std::string(rva) + ":" + Hex(inverted),
                           "BoardInitDxe.efi+0x1000:90, SetupItemDxe.efi+0x" + std::string(rva) + ":" + Hex(inverted)}) {
    SCOPED_TRACE(patch);
    MutantVariable m(patch);
    EXPECT_EQ(GuestBytes(Built("SetupItemDxe.efi")), fromFile);
  }
  EXPECT_NE(fromFile, original);
  // An empty variable is no mutant.
  MutantVariable none("");
  EXPECT_EQ(GuestBytes(Built("SetupItemDxe.efi")), original);
}

// A patch that says what it replaces is of the image holding those bytes: a
// copy a test changed there loads as it is; a copy changed elsewhere in the
// same function still takes it, as it would have taken a mutated file.
TEST(MutantLoad, APatchSayingWhatItReplacesLeavesOtherBytesAlone) {
  std::vector<Instruction> code = EntryInstructions();
  const Instruction *jcc = nullptr;
  for (auto &i : code)
    if (i.bytes.size() == 2 && (i.bytes[0] & 0xF0) == 0x70 && !jcc) jcc = &i;
  ASSERT_NE(jcc, nullptr);
  ASSERT_GT(jcc->rva, code[0].rva);
  std::vector<uint8_t> inverted = {uint8_t(jcc->bytes[0] ^ 1), jcc->bytes[1]};
  char patch[96];
  std::snprintf(patch, sizeof patch, "SetupItemDxe+0x%X:%s>%s", jcc->rva, Hex(jcc->bytes).c_str(), Hex(inverted).c_str());

  host::PeImage pe = host::ParsePe(testsupport::ReadBytes(Built("SetupItemDxe.efi")));
  auto offsetOf = [&](uint32_t rva) {
    const host::PeSection *s = pe.SectionAt(rva);
    return s->rawOffset + (rva - s->virtualAddress);
  };
  struct Case {
    const char *what;
    uint32_t changedAt;  // RVA of a byte the copy changes, 0: none
    bool applies;
    const char *map = "SetupItemDxe.map";  // the map beside the copy, if any
  } cases[] = {
      {"the image itself", 0, true},
      {"a copy changed at the patch", jcc->rva, false},
      // The entry's first byte made a one-byte instruction: the function no longer decodes as it did.
      {"a copy changed before it in the same function", code[0].rva, true},
      // The load goes on without a map, or reports another image's map itself.
      {"a copy without a map", 0, true, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    host::Bytes file = pe.file;
    if (c.changedAt) file[offsetOf(c.changedAt)] = c.changedAt == jcc->rva ? 0xEB : 0x90;
    std::ofstream(dir.File("SetupItemDxe.efi"), std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    if (c.map) fs::copy_file(Built(c.map), dir.File("SetupItemDxe.map"));
    const std::vector<uint8_t> plain = GuestBytes(dir.File("SetupItemDxe.efi"));
    MutantVariable m(patch);
    std::vector<uint8_t> mutated;
    ASSERT_NO_THROW(mutated = GuestBytes(dir.File("SetupItemDxe.efi")));
    std::vector<uint8_t> expect = plain;
    if (c.applies) std::copy(inverted.begin(), inverted.end(), expect.begin() + jcc->rva);
    EXPECT_EQ(mutated, expect);
  }
  // Old bytes of another length or that are no whole instructions are refused; so is, when the
  // patch is checked whole against the image (board-mutant-check), one whose old bytes are not there.
  const Instruction *longer = nullptr;
  for (auto &i : code)
    if (i.bytes.size() >= 3 && !longer) longer = &i;
  ASSERT_NE(longer, nullptr);
  char part[64];
  std::snprintf(part, sizeof part, "SetupItemDxe+0x%X:%02x>90", longer->rva, longer->bytes[0]);
  for (auto [text, message] : {std::pair<std::string, std::string>{"SetupItemDxe+0x1000:90>9090", "a different number"},
                               {part, "no whole instructions"}}) {
    SCOPED_TRACE(text);
    MutantVariable m(text);
    std::string e = ErrorOf(Built("SetupItemDxe.efi"));
    EXPECT_NE(e.find(message), std::string::npos) << e;
  }
  std::snprintf(part, sizeof part, "SetupItemDxe+0x%X:%s>%s", jcc->rva, Hex(inverted).c_str(), Hex(inverted).c_str());
  host::PeImage copy = pe;
  std::string e;
  try {
    emu::ApplyPatches(emu::ParsePatches(part), Built("SetupItemDxe.efi"), copy, true);
  } catch (const std::exception &x) {
    e = x.what();
  }
  EXPECT_NE(e.find("the image holds other bytes"), std::string::npos) << e;
}

TEST(MutantLoad, PatchesThatDoNotFitTheCodeAreRefusedWithOneLine) {
  std::vector<Instruction> code = EntryInstructions();
  ASSERT_GE(code.size(), 4u);
  const Instruction *longer = nullptr;  // an instruction of at least 3 bytes
  for (auto &i : code)
    if (i.bytes.size() >= 3 && !longer) longer = &i;
  ASSERT_NE(longer, nullptr);
  auto at = [](uint32_t rva) {
    char b[24];
    std::snprintf(b, sizeof b, "SetupItemDxe+0x%x:", rva);
    return std::string(b);
  };
  const Instruction &first = code[0];
  std::string nops;
  for (size_t i = 0; i < longer->bytes.size(); i++) nops += "90";
  struct Case {
    std::string patch, expect;
  } cases[] = {
      {"", "(no error)"},
      {"SetupItemDxe", "is not a patch"},
      {"+0x10:90", "does not start with an image name"},
      {"SetupItemDxe+16:90", "no RVA"},
      {"SetupItemDxe+0x123456789:90", "no RVA"},
      {"SetupItemDxe+0x10:9", "no bytes"},
      {"SetupItemDxe+0x10:zz", "no bytes"},
      {at(first.rva) + Hex(first.bytes) + ",", "is empty"},
      {"Missing+0x1000:90", "there is no image Missing.efi beside"},
      {"SetupItemDxe+0x10:90", "RVA 0x10 is in no function"},
      {at(first.rva + 1) + "90", "is not the start of an instruction of SetupItemDxeEntry"},
      // One byte of a longer instruction: it ends inside the old one.
      {at(longer->rva) + "90", "the bytes end inside an instruction"},
      // As long as the old one, but several instructions.
      {at(longer->rva) + nops, "change the instruction lengths"},
      {at(first.rva) + Hex(first.bytes) + "," + at(first.rva) + Hex(first.bytes), "overlaps another patch"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.patch);
    MutantVariable m(c.patch);
    std::string e = ErrorOf(Built("SetupItemDxe.efi"));
    EXPECT_NE(e.find(c.expect), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    if (c.expect != "(no error)") EXPECT_EQ(e.rfind("BOARD_MUTANT", 0), 0u) << e;
  }

  // Without the map there is no function to check the patch against.
  Scratch dir;
  fs::copy_file(Built("SetupItemDxe.efi"), dir.File("SetupItemDxe.efi"));
  MutantVariable m(at(first.rva) + Hex(first.bytes));
  EXPECT_NE(ErrorOf(dir.File("SetupItemDxe.efi")).find("no linker map"), std::string::npos);
}

}  // namespace
