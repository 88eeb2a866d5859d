// The emulator's debugging side on a small guest: whatever a debugger does at
// its stops (continue, step, add and remove breakpoints, write a register,
// interrupt), the guest runs as it runs without one: every instruction and
// pause counted once, every port access and processor-state call traced once,
// in the same order from the same places.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "host/build_paths.h"
#include "host/pe_image.h"
#include "sim/dxe_core.h"
#include "sim/emu/debugger.h"
#include "sim/emu/dxe_images.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;

// mov ecx, 20; L: cli; pause; mov dx, 0x80; in al, dx; sti; dec ecx; jnz L; xor eax, eax; ret
const std::vector<uint8_t> kLoop = {0xB9, 0x14, 0x00, 0x00, 0x00, 0xFA, 0xF3, 0x90, 0x66, 0xBA, 0x80,
                                    0x00, 0xEC, 0xFB, 0xFF, 0xC9, 0x75, 0xF3, 0x31, 0xC0, 0xC3};
constexpr uint64_t kCli = 5, kIn = 12, kSti = 13, kDec = 14;

// SetupItemDxe with the loop at its entry point.
std::string LoopImage(const ScratchDir &dir) {
  host::Bytes file = testsupport::ReadBytes(std::string(host::kImageDir) + "/SetupItemDxe.efi");
  host::PeImage img = host::ParsePe(file);
  const host::PeSection *text = img.SectionAt(img.entryPoint);
  std::copy(kLoop.begin(), kLoop.end(), file.begin() + text->rawOffset + (img.entryPoint - text->virtualAddress));
  std::ofstream(dir.File("SetupItemDxe.efi"), std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
  fs::copy_file(std::string(host::kImageDir) + "/SetupItemDxe.map", dir.File("SetupItemDxe.map"));
  return dir.File("SetupItemDxe.efi");
}

struct Script : emu::Debugger {
  // At each stop (the n-th, at `offset` from the entry): how to go on.
  std::function<emu::DebugResume(emu::CpuDebug &, const emu::DebugStop &, uint64_t offset, unsigned n,
                                 uint64_t entry)>
      onStop;
  std::function<void(emu::CpuDebug &, uint64_t entry)> atLoad;
  uint64_t entry = 0;
  std::vector<std::pair<emu::DebugStop::Kind, uint64_t>> stops;
  emu::Mode mode() const override { return emu::Mode::X64; }
  void Attached(emu::Cpu &) override {}
  void Loaded(emu::Cpu &cpu, const emu::GuestImage &image) override {
    entry = image.Entry();
    if (atLoad) atLoad(*cpu.debug(), entry);
  }
  void Detached(emu::Cpu &) override {}
  emu::DebugResume Stopped(emu::Cpu &cpu, const emu::DebugStop &why) override {
    uint8_t pc[8];
    cpu.debug()->ReadRegister("rip", pc, 8);
    uint64_t offset;
    std::memcpy(&offset, pc, 8);
    offset -= entry;
    stops.push_back({why.kind, offset});
    return onStop ? onStop(*cpu.debug(), why, offset, (unsigned)stops.size(), entry) : emu::DebugResume::Continue;
  }
  bool Interrupted() override { return false; }
  void Release(void *host, size_t size) override { munmap(host, size); }
};

struct Outcome {
  uint64_t instructions, pauses;
  std::vector<std::string> trace;  // entries with their counts and origins
  uint64_t result;
};

Outcome RunLoop(Script *script) {
  ScratchDir dir;
  std::string path = LoopImage(dir);
  emu::Debugger::current = script;
  sim::Machine machine;
  sim::VariableStore variables;
  sim::DxeCore core(machine, variables);
  emu::DxeImages images(machine);
  // A guest the debugger sent astray ends soon.
  images.cpu().quietBudget = 100000;
  const emu::GuestImage &guest = images.Load(path);
  uint64_t entry = guest.Entry();
  auto start = machine.trace.size();
  EFI_STATUS status = core.StartImage("SetupItemDxe", images.Entry(guest));
  emu::Debugger::current = nullptr;
  Outcome r{images.cpu().instructionsExecuted, machine.pauseCount, {}, status};
  for (size_t i = start; i < machine.trace.size(); i++) {
    auto &e = machine.trace[i];
    r.trace.push_back(e.ToString() + " @" + std::to_string(e.origin ? e.origin - entry : 0));
  }
  return r;
}

TEST(Debugger, WhatItDoesAtItsStopsLeavesTheGuestAsItRunsAlone) {
  const Outcome alone = RunLoop(nullptr);
  ASSERT_EQ(alone.result, 0u);
  ASSERT_EQ(alone.pauses, 20u);
  using Kind = emu::DebugStop::Kind;
  using emu::DebugResume;
  struct Case {
    const char *name;
    std::function<void(emu::CpuDebug &, uint64_t entry)> atLoad;
    std::function<DebugResume(emu::CpuDebug &, const emu::DebugStop &, uint64_t, unsigned, uint64_t)> onStop;
    unsigned stops;       // how many the debugger saw
    Kind first;           // the first one's kind
    uint64_t firstAt;     // and place
  } cases[] = {
      {"a breakpoint on CLI, continued each time",
       [](auto &d, uint64_t e) { EXPECT_EQ(d.InsertBreakpoint(e + kCli), ""); }, nullptr, 20, Kind::Breakpoint, kCli},
      {"a breakpoint on IN, two steps from each stop",
       [](auto &d, uint64_t e) { d.InsertBreakpoint(e + kIn); },
       [](auto &, auto &, uint64_t, unsigned n, uint64_t) {
         return (n - 1) % 3 < 2 ? DebugResume::Step : DebugResume::Continue;
       },
       60, Kind::Breakpoint, kIn},
      {"every instruction stepped, to the end of the call",
       [](auto &d, uint64_t e) { d.InsertBreakpoint(e); },
       [](auto &, auto &, uint64_t, unsigned, uint64_t) { return DebugResume::Step; },
       // the entry's breakpoint, then one stop after each instruction: mov, the loop's 7 twenty
       // times, xor and ret (that one at the return trap)
       1 + 1 + 20 * 7 + 2, Kind::Breakpoint, 0},
      {"a breakpoint added further in the block at each stop, removed at the next",
       [](auto &d, uint64_t e) { d.InsertBreakpoint(e + kCli); },
       [](auto &d, auto &, uint64_t at, unsigned, uint64_t e) {
         if (at == kCli) EXPECT_EQ(d.InsertBreakpoint(e + kSti), "");
         if (at == kSti) EXPECT_EQ(d.RemoveBreakpoint(e + kSti), "");
         return DebugResume::Continue;
       },
       40, Kind::Breakpoint, kCli},
      {"the port read watched", [](auto &d, uint64_t) { d.WatchPort(0x80, emu::Access::Read); }, nullptr, 20,
       Kind::Port, kSti},
      {"a register written back at each stop, an interrupt asked for at the breakpoint's",
       [](auto &d, uint64_t e) { d.InsertBreakpoint(e + kDec); },
       [](auto &d, auto &why, uint64_t, unsigned, uint64_t) {
         uint8_t rcx[8];
         d.ReadRegister("rcx", rcx, 8);
         d.WriteRegister("rcx", rcx, 8);
         if (why.kind == Kind::Breakpoint) d.interruptPending = true;
         return DebugResume::Continue;
       },
       // the breakpoint, then the interrupt at the next block, each iteration
       40, Kind::Breakpoint, kDec},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.atLoad = c.atLoad;
    script.onStop = c.onStop;
    Outcome debugged = RunLoop(&script);
    EXPECT_EQ(debugged.result, alone.result);
    EXPECT_EQ(debugged.instructions, alone.instructions);
    EXPECT_EQ(debugged.pauses, alone.pauses);
    EXPECT_EQ(debugged.trace, alone.trace);
    ASSERT_FALSE(script.stops.empty());
    EXPECT_EQ(script.stops.size(), c.stops);
    EXPECT_EQ(script.stops[0].first, c.first);
    EXPECT_EQ(script.stops[0].second, c.firstAt);
  }
}

}  // namespace
