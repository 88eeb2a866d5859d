// Images that cannot run and guests that go wrong: each ends with one clear
// error naming the image, the offset and function, and the last service
// call, never with a crash of the host program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "board/guids.h"
#include "host/build_paths.h"
#include "host/format_error.h"
#include "host/pe_image.h"
#include "sim/dxe_core.h"
#include "sim/emu/dxe_images.h"
#include "sim/emu/guest_image.h"
#include "sim/emu/pei_image.h"
#include "sim/pei_core.h"
#include "sim/pm_timer.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

// A file the build made beside the images, e.g. "/SetupItemDxe.efi".
std::string Built(const char *name) { return std::string(host::kImageDir) + name; }

using testsupport::ScratchDir;
using testsupport::Slurp;



std::string ErrorOf(const std::function<void()> &f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ImageLoad, RefusesMissingTruncatedAndWrongMachineImages) {
  ScratchDir dir;
  host::Bytes dxe = testsupport::ReadBytes(Built("/SetupItemDxe.efi"));
  testsupport::WriteBytes(dir.File("short.efi"), host::Bytes(dxe.begin(), dxe.begin() + 200));
  host::Bytes noSections = dxe;
  noSections.resize(dxe.size() - 64);
  testsupport::WriteBytes(dir.File("cut.efi"), noSections);

  sim::Machine machine;
  emu::DxeImages images(machine);
  struct Case {
    std::string path, expect;
  } cases[] = {
      {dir.File("absent.efi"), "cannot open"},
      {dir.File("short.efi"), "short.efi"},
      {dir.File("cut.efi"), "past the end"},
      {Built("/BoardInitPei.efi"), "machine type 0x14C"},
  };
  for (auto &c : cases) {
    std::string e = ErrorOf([&] { images.Load(c.path); });
    EXPECT_NE(e.find(c.path.substr(c.path.rfind('/') + 1)), std::string::npos) << e;
    EXPECT_NE(e.find(c.expect), std::string::npos) << e;
  }

  sim::VariableStore variables;
  sim::PeiCore core(machine, &variables);
  std::string e = ErrorOf([&] { emu::PeiImage pei(machine, core, Built("/BoardInitDxe.efi")); });
  EXPECT_NE(e.find("BoardInitDxe.efi: machine type 0x8664"), std::string::npos) << e;
}

// Functions named from a map read leniently: a line the reader cannot read
// costs that line only, and a function ends at the next one or its section.
TEST(ImageSymbols, NamesFunctionsFromTheLinesOfAMapItCanRead) {
  emu::SymbolMap map = emu::SymbolMap::Parse(
      "Address  Size     Align Out     In      Symbol\n"
      "00000220 00000040  4096 .text\n"
      "00000220 00000014     1         a.obj:(.text)\n"
      "00000220 00000000     0                 unsigned int __cdecl GetBoardValue(unsigned int)\n"
      "garbage the linker never wrote\n"
      "00000234 00000000     0                 _BoardInitPeiEntry\n"
      "00000300 00000010  4096 .rdata\n"
      "00000300 00000000     0                 struct EFI_GUID const gGuid\n"
      "00000400 00000008  4096 .bss\n"
      "00000408 00000000     0                 void *gHobList\n");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Describe(0x221), "GetBoardValue+0x1");
  EXPECT_EQ(map.Describe(0x25F), "_BoardInitPeiEntry+0x2B");
  EXPECT_EQ(map.Describe(0x260), "");  // past the end of .text
  EXPECT_EQ(map.Rva("gGuid"), 0x300u);
  EXPECT_EQ(map.Rva("gHobList"), 0x408u);
  EXPECT_EQ(map.Rva("GetBoardValue"), 0x220u);
  EXPECT_EQ(map.Rva("a.obj:(.text)"), 0u);
}

// A map is its image's only when it lays out the same sections, its functions
// lie in the image's code and one of them starts at the entry point; the one
// check names the map and what does not match, and the loader makes it.
TEST(ImageMap, IsCheckedAgainstItsImageByTheLoader) {
  const std::string built = Slurp(Built("/SetupItemDxe.map"));
  // The map with every `from` (at the start of a line) replaced by `to`.
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string text = "\n" + built;
    if (text.find("\n" + from) == std::string::npos) throw std::runtime_error("SetupItemDxe.map has no '" + from + "'");
    for (size_t at; (at = text.find("\n" + from)) != std::string::npos;) text.replace(at + 1, from.size(), to);
    return text.substr(1);
  };
  struct Case {
    const char *what;
    std::string map;
    const char *field;  // null: the map is the image's
  } cases[] = {
      {"as built", built, nullptr},
      {"another image's", Slurp(Built("/BoardInitDxe.map")), "section .text"},
      {"a section the image lacks", built + "00003000 00000010  4096 .extra\n", "section .extra"},
      {"a section of the image missing", replaced("00002000 00000018  4096 .data\n", ""), "section .data"},
      {"a function in data", replaced("00001170 ", "00002000 "), "function GetCachedHobList"},
      {"the entry point inside a function", replaced("00001081 000000ef", "00001082 000000ee").replace(
                                                built.find("00001081 00000000"), 8, "00001082"),
       "entry point"},
      {"no map lines at all", "Address  Size     Align Out     In      Symbol\n", "map"},
  };
  host::PeImage image = host::ParsePe(testsupport::ReadBytes(Built("/SetupItemDxe.efi")));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string field = "(none)", file, what;
    try {
      emu::CheckMap(emu::SymbolMap::Parse(c.map), image, "X.map", "X.efi");
    } catch (const host::FormatError &e) {
      field = e.field, file = e.file, what = e.what();
    }
    if (!c.field) {
      EXPECT_EQ(field, "(none)") << what;
      continue;
    }
    EXPECT_EQ(field, c.field) << what;
    EXPECT_EQ(file, "X.map");
    EXPECT_EQ(what.rfind("X.map: ", 0), 0u) << what;
  }

  // The loader refuses another image's map beside an image, and loads one
  // without a map, whose places are then image offsets alone.
  ScratchDir dir;
  fs::copy_file(Built("/SetupItemDxe.efi"), dir.File("SetupItemDxe.efi"));
  testsupport::WriteBytes(dir.File("SetupItemDxe.map"), testsupport::ReadBytes(Built("/BoardInitDxe.map")));
  sim::Machine machine;
  emu::DxeImages images(machine);
  std::string field = "(none)";
  try {
    images.Load(dir.File("SetupItemDxe.efi"));
  } catch (const host::FormatError &e) {
    field = e.field;
    EXPECT_EQ(e.file, dir.File("SetupItemDxe.map"));
  }
  EXPECT_EQ(field, "section .text");
  fs::remove(dir.File("SetupItemDxe.map"));
  const emu::GuestImage &bare = images.Load(dir.File("SetupItemDxe.efi"));
  sim::Origin entry = bare.OriginOf(bare.Entry());
  EXPECT_EQ(entry.ToString(), "SetupItemDxe.efi+" + host::Hex(bare.pe.entryPoint));
  EXPECT_FALSE(entry.function.has_value());
}

// SetupItemDxe with its entry point's first bytes replaced by `code`, and its
// map, in `dir`; returns the image's path.
std::string PatchEntry(const ScratchDir &dir, const std::vector<uint8_t> &code) {
  host::PeImage img = host::ParsePe(testsupport::ReadBytes(Built("/SetupItemDxe.efi")));
  const host::PeSection *text = img.SectionAt(img.entryPoint);
  if (!text) throw std::runtime_error("SetupItemDxe.efi: no section holds the entry point");
  host::Bytes file = img.file;
  size_t at = text->rawOffset + (img.entryPoint - text->virtualAddress);
  std::copy(code.begin(), code.end(), file.begin() + at);
  testsupport::WriteBytes(dir.File("SetupItemDxe.efi"), file);
  fs::copy_file(Built("/SetupItemDxe.map"), dir.File("SetupItemDxe.map"));
  return dir.File("SetupItemDxe.efi");
}

// The real driver starts on the same processor: the emulator is usable again.
void ExpectRealDriverStarts(sim::DxeCore &core, emu::DxeImages &images) {
  images.cpu().instructionBudget = 200'000'000;
  // No PM timer on this bare machine: the driver is told to skip its start-up wait.
  core.Hobs().AddGuidHob(gStartupWaitSkipHobGuid, {0, 0, 0, 0, 0, 0, 0, 0});
  const emu::GuestImage &real = images.Load(Built("/SetupItemDxe.efi"));
  EXPECT_NO_THROW(core.StartImage("SetupItemDxe", images.Entry(real)));
}

struct Patch {
  const char *what;
  std::vector<uint8_t> code;
  std::vector<std::string> expect;
};

class GuestFault : public ::testing::TestWithParam<Patch> {};

TEST_P(GuestFault, EndsTheCallWithAClearError) {
  ScratchDir dir;
  std::string path = PatchEntry(dir, GetParam().code);
  sim::Machine machine;
  sim::VariableStore variables;
  sim::DxeCore core(machine, variables);
  emu::DxeImages images(machine);
  images.cpu().instructionBudget = 1'000'000;
  const emu::GuestImage &guest = images.Load(path);
  std::string e = ErrorOf([&] { core.StartImage("SetupItemDxe", images.Entry(guest)); });
  EXPECT_NE(e.find("SetupItemDxe.efi+"), std::string::npos) << e;
  EXPECT_NE(e.find("SetupItemDxeEntry"), std::string::npos) << e;
  EXPECT_NE(e.find("last service call: "), std::string::npos) << e;
  for (auto &x : GetParam().expect) EXPECT_NE(e.find(x), std::string::npos) << e;
  // The core is back where it was: the faulted image counts as unloaded.
  EXPECT_EQ(core.currentTpl, TPL_APPLICATION);
  ExpectRealDriverStarts(core, images);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, GuestFault,
    ::testing::Values(
        Patch{"unmapped_read", {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3}, {"read of 8 bytes at unmapped address 0x10", "last service call: StartImage:SetupItemDxe"}},
        Patch{"unmapped_write", {0x48, 0x89, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3}, {"write of 8 bytes at unmapped address 0x10"}},
        Patch{"invalid_opcode", {0x0F, 0x0B}, {"invalid instruction"}},
        Patch{"runaway", {0xEB, 0xFE}, {"runaway: more than 1000000 instructions"}},
        Patch{"stack_overflow", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, {"stack overflow"}},
        Patch{"null_slot", {0x31, 0xC0, 0xFF, 0xD0, 0xC3}, {"null pointer", "called from SetupItemDxe.efi+"}},
        Patch{"write_to_code", {0xC6, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x00, 0xC3}, {"write into read-only SetupItemDxe.efi+"}},
        // The core's tables and pool: only what a core handed out, as it allows.
        // mov qword [rdx+0x60], 0 (SystemTable->BootServices); ret
        Patch{"clears_the_system_table", {0x48, 0xC7, 0x42, 0x60, 0, 0, 0, 0, 0xC3},
              {"write of 8 bytes at system-table+0x60, which the driver may not write", "SetupItemDxeEntry+0x0)"}},
        // mov rax, [rdx+0x60]; mov qword [rax+0x40], 0 (BootServices->AllocatePool); ret
        Patch{"writes_a_boot_service", {0x48, 0x8B, 0x42, 0x60, 0x48, 0xC7, 0x40, 0x40, 0, 0, 0, 0, 0xC3},
              {"write of 8 bytes at boot-services+0x40", "SetupItemDxeEntry+0x4)"}},
        // AllocatePool(4, 16, &buffer); FreePool(buffer); *buffer = 1
        Patch{"writes_freed_pool",
              {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8B, 0x5A, 0x60, 0xB9, 0x04, 0, 0, 0, 0xBA, 0x10, 0, 0, 0,
               0x4C, 0x8D, 0x44, 0x24, 0x28, 0xFF, 0x53, 0x40, 0x48, 0x8B, 0x4C, 0x24, 0x28, 0xFF, 0x53, 0x48,
               0x48, 0x8B, 0x44, 0x24, 0x28, 0x48, 0xC7, 0x00, 0x01, 0, 0, 0, 0x48, 0x83, 0xC4, 0x30, 0x5B, 0xC3},
              {"write of 8 bytes at pool+0x0, which the driver may not write", "SetupItemDxeEntry+0x28)",
               "last service call: FreePool"}},
        // AllocatePool(4, 16, &buffer); read 8 bytes at buffer + 16
        Patch{"reads_past_a_pool_block",
              {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8B, 0x5A, 0x60, 0xB9, 0x04, 0, 0, 0, 0xBA, 0x10, 0, 0, 0,
               0x4C, 0x8D, 0x44, 0x24, 0x28, 0xFF, 0x53, 0x40, 0x48, 0x8B, 0x44, 0x24, 0x28, 0x48, 0x8B, 0x40,
               0x10, 0x48, 0x83, 0xC4, 0x30, 0x5B, 0xC3},
              {"read of 8 bytes at pool+0x10, which no core handed out", "SetupItemDxeEntry+0x20)"}},
        // AllocatePool(4, 16, SystemTable): the core would write the block's address into its own table.
        Patch{"hands_a_service_the_system_table",
              {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60, 0x49, 0x89, 0xD0, 0xB9, 0x04, 0, 0, 0, 0xBA, 0x10,
               0, 0, 0, 0xFF, 0x50, 0x40, 0x48, 0x83, 0xC4, 0x28, 0xC3},
              {"AllocatePool: Buffer 0x10200000 (8 bytes) is not memory the driver may write",
               "SetupItemDxeEntry+0x18)", "last service call: AllocatePool"}},
        // CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 0x1234, NULL, &event); SignalEvent(event):
        // the notification would jump into nothing.
        Patch{"notifies_into_nothing",
              {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8B, 0x5A, 0x60, 0xB9, 0, 0x02, 0, 0, 0xBA, 0x08, 0, 0, 0, 0x41, 0xB8, 0x34, 0x12, 0, 0, 0x45, 0x31, 0xC9, 0x48, 0x8D, 0x44, 0x24, 0x28, 0x48, 0x89, 0x44, 0x24, 0x20, 0xFF, 0x53, 0x50, 0x48, 0x8B, 0x4C, 0x24, 0x28, 0xFF, 0x53, 0x68, 0x48, 0x83, 0xC4, 0x30, 0x5B, 0xC3},
              {"a call of 0x1234, which is neither module code nor the simulator's", "SetupItemDxeEntry+0x31)",
               "last service call: Notify"}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A device model, or an observer, that throws while the guest runs: the
// exception must not unwind through the emulator's C frames. The call ends
// with the error and the processor runs the next guest.
struct ThrowingDevice : sim::IoDevice, sim::MmioDevice {
  uint32_t IoRead(uint16_t, unsigned) override { throw std::runtime_error("device model failed: port read"); }
  void IoWrite(uint16_t, unsigned, uint32_t) override { throw std::runtime_error("device model failed: port write"); }
  uint64_t MmioRead(uint64_t, unsigned) override { throw std::runtime_error("device model failed: memory read"); }
  uint32_t IoPeek(uint16_t, unsigned) override { return 0; }
  uint64_t MmioPeek(uint64_t, unsigned) override { return 0; }
  void MmioWrite(uint64_t, unsigned, uint64_t) override { throw std::runtime_error("device model failed: memory write"); }
};

struct ThrowingCompares : emu::Cpu::CompareObserver {
  void Compare(uint64_t, uint64_t, uint64_t, unsigned) override { throw std::runtime_error("observer failed: compare"); }
};

// A register that reads one more on every read.
struct CountingRegister : sim::MmioDevice {
  uint32_t next = 0;
  uint64_t MmioRead(uint64_t, unsigned) override { return next++; }
  uint64_t MmioPeek(uint64_t, unsigned) override { return next; }
  void MmioWrite(uint64_t, unsigned, uint64_t) override {}
};

// Endless polls, of a port or a register, of a value that never changes or
// changes on every read: each ends within the DXE front's own budgets, in
// seconds, with the trace held to its budget.
TEST(GuestRunaway, EndlessPollsEndWithinTheBudgets) {
  constexpr uint64_t kRegister = 0xC0001000;
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
    std::string expect;
  } cases[] = {
      // mov dx, port; in eax, dx; jmp back to the in
      {"port, one value", {0x66, 0xBA, 0x34, 0x12, 0xED, 0xEB, 0xFD}, "instructions repeating one access"},
      {"PM timer port, counting", {0x66, 0xBA, 0x08, 0x18, 0xED, 0xEB, 0xFD}, "trace entries"},
      // mov eax, [moffs64]; jmp back
      {"register, counting", {0xA1, 0x00, 0x10, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xF5}, "trace entries"},
      {"register, one value", {0xA1, 0x00, 0x20, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xF5},
       "instructions repeating one access"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    host::PeImage img = host::ParsePe(testsupport::ReadBytes(Built("/SetupItemDxe.efi")));
    const host::PeSection *text = img.SectionAt(img.entryPoint);
    host::Bytes file = img.file;
    std::copy(c.code.begin(), c.code.end(), file.begin() + text->rawOffset + (img.entryPoint - text->virtualAddress));
    testsupport::WriteBytes(dir.File("SetupItemDxe.efi"), file);
    fs::copy_file(Built("/SetupItemDxe.map"), dir.File("SetupItemDxe.map"));

    sim::Machine machine;
    sim::PmTimer timer(machine);
    CountingRegister counting;
    machine.MapMmio(kRegister, 4, &counting);
    sim::VariableStore variables;
    sim::DxeCore core(machine, variables);
    emu::DxeImages images(machine);
    const emu::GuestImage &guest = images.Load(dir.File("SetupItemDxe.efi"));
    auto start = std::chrono::steady_clock::now();
    std::string e = ErrorOf([&] { core.StartImage("SetupItemDxe", images.Entry(guest)); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(e.find("runaway: more than"), std::string::npos) << e;
    EXPECT_NE(e.find(c.expect), std::string::npos) << e;
    EXPECT_NE(e.find("SetupItemDxeEntry"), std::string::npos) << e;
    EXPECT_LE(machine.trace.size(), images.cpu().traceBudget + 1);
    EXPECT_LT(seconds, 30.0);
  }
}

TEST(GuestHooks, AnExceptionInAHookEndsTheCallAndTheEmulatorGoesOn) {
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
    std::string expect;
  } cases[] = {
      // mov dx, 0x80; in al, dx; ret
      {"port read", {0x66, 0xBA, 0x80, 0x00, 0xEC, 0xC3}, "device model failed: port read"},
      // mov dx, 0x80; out dx, al; ret
      {"port write", {0x66, 0xBA, 0x80, 0x00, 0xEE, 0xC3}, "device model failed: port write"},
      // mov eax, 0xC0000000; mov eax, [rax]; ret
      {"memory read", {0xB8, 0x00, 0x00, 0x00, 0xC0, 0x8B, 0x00, 0xC3}, "device model failed: memory read"},
      // mov eax, 0xC0000000; mov [rax], eax; ret
      {"memory write", {0xB8, 0x00, 0x00, 0x00, 0xC0, 0x89, 0x00, 0xC3}, "device model failed: memory write"},
      // mov eax, 1; cmp eax, 2; ret
      {"compare", {0xB8, 0x01, 0x00, 0x00, 0x00, 0x83, 0xF8, 0x02, 0xC3}, "observer failed: compare"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string path = PatchEntry(dir, c.code);
    ThrowingCompares compares;
    bool observe = c.expect.find("observer") != std::string::npos;
    if (observe) emu::Cpu::compareObserver = &compares;
    sim::Machine machine;
    ThrowingDevice device;
    machine.MapIo(0x80, 0x80, &device);
    machine.MapMmio(0xC0000000, 0x1000, &device);
    sim::VariableStore variables;
    sim::DxeCore core(machine, variables);
    emu::DxeImages images(machine);
    const emu::GuestImage &guest = images.Load(path);
    std::string e = ErrorOf([&] { core.StartImage("SetupItemDxe", images.Entry(guest)); });
    emu::Cpu::compareObserver = nullptr;  // only the patched entry's compares meet it
    EXPECT_NE(e.find(c.expect), std::string::npos) << e;
    ExpectRealDriverStarts(core, images);
  }
}

}  // namespace
