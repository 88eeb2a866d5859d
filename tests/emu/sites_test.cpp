// The processor-state instructions of an image: where one can start, and an
// image whose code is full of them loads in time and memory linear in its
// size, and each one that runs is still seen once, at its own address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "host/pe_image.h"
#include "sim/emu/dxe_images.h"
#include "sim/emu/sites.h"
#include "tests/support/run_program.h"
#include "tests/support/synthetic_image.h"

namespace {

using emu::Site;

TEST(Sites, StartWhereTheInstructionCanStart) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool x64;
    Site expect;
  } cases[] = {
      {"cli", {0xFA}, true, Site::Cli},
      {"sti", {0xFB}, false, Site::Sti},
      {"pushf", {0x9C}, false, Site::Pushf},
      {"pushfq with REX.W", {0x48, 0x9C}, true, Site::Pushf},
      {"0x48 is DEC in IA32, not a prefix", {0x48, 0x9C}, false, Site::None},
      {"cli behind segment and size prefixes", {0x2E, 0x66, 0x67, 0xFA}, false, Site::Cli},
      {"sidt [rax]", {0x0F, 0x01, 0x08}, true, Site::Sidt},
      {"sidt with a register operand is no SIDT", {0x0F, 0x01, 0xC8}, true, Site::None},
      {"sgdt is not sidt", {0x0F, 0x01, 0x00}, true, Site::None},
      {"sidt cut off by the end of the code", {0x0F, 0x01}, true, Site::None},
      {"only prefixes", {0x66, 0x66, 0x66}, true, Site::None},
      {"14 prefixes and cli: 15 bytes", std::vector<uint8_t>(14, 0x66), true, Site::Cli},
      {"15 prefixes and cli: longer than an instruction can be", std::vector<uint8_t>(15, 0x66), true, Site::None},
      {"12 prefixes and sidt: 15 bytes", std::vector<uint8_t>(12, 0x3E), false, Site::Sidt},
      {"13 prefixes and sidt: 16 bytes", std::vector<uint8_t>(13, 0x3E), false, Site::None},
      {"nop", {0x90}, true, Site::None},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = c.bytes;
    std::string what = c.what;
    if (what.find("prefixes and cli") != std::string::npos) b.push_back(0xFA);
    if (what.find("prefixes and sidt") != std::string::npos) b.insert(b.end(), {0x0F, 0x01, 0x08});
    EXPECT_EQ(emu::SiteAt(b.data(), b.size(), c.x64), c.expect);
  }
}

// A driver image whose code is `repeats` times a unit holding a prefixed CLI,
// a PUSHF and an STI with other instructions between, then RET; behind it,
// never run, 4 MiB of operand-size prefixes and 4 MiB of CLI. The old loader
// scanned each prefix run from every byte of it (some 2^43 steps here), gave
// every site a hook of its own (8 Mi of them) and set the permissions of the
// image page by page, each change copying the whole mapping (a minute here).
TEST(Sites, AnImageFullOfThemLoadsInLinearTimeWithFewHooksAndEachRunsOnce) {
  const std::vector<uint8_t> unit = {0x2E, 0xFA,  // cs: cli
                                     0x90,        // nop
                                     0x9C,        // pushfq
                                     0x58,        // pop rax
                                     0x90, 0x90, 0x90,
                                     0xFB,   // sti
                                     0x90};  // nop
  const size_t repeats = 5000;
  std::vector<uint8_t> code;
  for (size_t i = 0; i < repeats; i++) code.insert(code.end(), unit.begin(), unit.end());
  code.push_back(0xC3);
  code.insert(code.end(), size_t(4) << 20, 0x66);
  code.insert(code.end(), size_t(4) << 20, 0xFA);

  testsupport::ScratchDir dir;
  const std::string path = dir.File("Sites.efi");
  std::vector<uint8_t> file = testsupport::SyntheticImage(host::MACHINE_X64, code);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));

  sim::Machine machine;
  emu::DxeImages images(machine);
  const auto start = std::chrono::steady_clock::now();
  const emu::GuestImage &img = images.Load(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linear: a third of a second with the sanitizers.
  EXPECT_LT(seconds, 20.0);
  // A few hooks, not one per site: 15,000 sites run, and 8 Mi behind them.
  EXPECT_LE(images.cpu().siteHooks(), 64u);
  EXPECT_GE(images.cpu().siteHooks(), 1u);

  machine.interruptsEnabled = true;
  images.cpu().Call(img.Entry(), {});
  struct Seen {
    std::string name;
    uint64_t origin;
    bool operator==(const Seen &) const = default;
  };
  std::vector<Seen> seen, expected;
  for (auto &e : machine.trace)
    if (e.kind == sim::TraceKind::Call) seen.push_back({e.name, e.origin});
  for (size_t i = 0; i < repeats; i++) {
    uint64_t at = img.Entry() + i * unit.size();
    expected.push_back({"DisableInterrupts", at});  // at the prefix: where the instruction starts
    expected.push_back({"ReadFlags", at + 3});
    expected.push_back({"EnableInterrupts", at + 8});
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); i++)
    if (!(seen[i] == expected[i])) {
      ADD_FAILURE() << "entry " << i << ": " << seen[i].name << " at +" << std::hex << seen[i].origin - img.Entry()
                    << ", expected " << expected[i].name << " at +" << expected[i].origin - img.Entry();
      break;
    }
  EXPECT_TRUE(machine.interruptsEnabled);
}

}  // namespace
