// The DXE phase of a boot with one DXE driver's image on the emulator, over a
// fuzzed board, as the boot program runs it (DxePhase): the driver starts, the
// platform's producers install, another driver reads the LAN MAC addresses
// and ready-to-boot is signalled. Built four times from this file: with the
// image on the emulator (linked with fuzz/modules_image.cpp), and with the
// module's host build (modules_host.cpp; board_dxe_fuzz, setup_item_fuzz)
// over the same inputs, for comparison:
//   board_dxe_image_fuzz   BoardInitDxe.efi over fuzzed SMBIOS records (types,
//                          lengths, strings, handles), Setup variable, platform
//                          flags record, root port and LAN controllers' PCI
//                          answers, the start-up skip HOB and the strap pad;
//   setup_item_image_fuzz  SetupItemDxe.efi over a fuzzed HOB list and the
//                          answers of the services and protocols it calls.
// Both also fail one service call of the input's choosing. The emulator and
// the image stay loaded: each input rewinds them (registers and the image's
// writable data) onto a board rebuilt in the same storage.
//
// After every input: no guest fault or runaway; GPIO locks as found; Setup
// bytes other than the board-owned options unchanged; interrupts as found
// across the driver's start; the DXE phase healthy (sim/dxe_health.h: no pool
// freed twice or never allocated, no callback into an unloaded driver, no
// service the drivers must not use, no access no device answers, no LAN
// register read without decoding), no pool left over when no call failed, and
// no event left open when besides every producer came and the SMBIOS records
// are the built-in board's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "board/guids.h"
#include "board/setup_config.h"
#include "fuzz/fuzz_modules.h"
#include "fuzz/hob_input.h"
#include "sim/board/board.h"
#include "sim/board/dxe_phase.h"
#include "tests/support/invariants.h"

#ifndef DXE_DRIVER_SETUP_ITEM
#define DXE_DRIVER_SETUP_ITEM 0
#endif

namespace {

// The driver under test; the other is not loaded.
constexpr boot::Module kDriver = DXE_DRIVER_SETUP_ITEM ? boot::Module::SetupItemDxe : boot::Module::BoardInitDxe;
constexpr boot::Module kOther = DXE_DRIVER_SETUP_ITEM ? boot::Module::BoardInitDxe : boot::Module::SetupItemDxe;
// A healthy start is some hundred thousand instructions; every wait here ends soon.
constexpr fuzzmod::Limits kLimits{5'000'000, 100'000'000};

const char *const kServices[] = {
    "AllocatePool",        "FreePool",      "CreateEvent",     "CreateEventEx",   "CloseEvent",
    "InstallProtocolInterface", "HandleProtocol", "RegisterProtocolNotify", "LocateProtocol", "GetVariable",
    "SetVariable",         "Pcd.Get32",     "ProcessItem",     "Smbios.GetNext",  "Smbios.UpdateString",
    "Smbios.Remove",       "SmbiosEdit.DeleteRecord", "SmbiosEdit.GetRecordCopy", "SignalEvent", "Pcd.Get8"};
const EFI_STATUS kStatuses[] = {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED, EFI_WARN_STALE_DATA, EFI_ABORTED};
// Strings the driver looks for in SMBIOS records, and near misses.
const char *const kStrings[] = {"RQ40MT-7H", "RQ40LV-2", "Board Maker", "COM 1 (RQ40MT-7H)", "SATA (RQ40LV-2)",
                                "Video (RQ40MT-7H)", "RQ40MT-7", "RQ40LV-2 ", "Onboard LAN", ""};

struct Input {
  boot::Board board;
  const char *service = nullptr;
  unsigned serviceNth = 1;
  uint64_t serviceStatus = 0;
  uint8_t stackFill = 0;
  bool smbiosAsBuilt = true;  // the built-in board's records
};

std::string String(FuzzInput &in) {
  uint8_t pick = in.Byte();
  if (pick < 0xC0) return kStrings[pick % (sizeof kStrings / sizeof *kStrings)];
  std::string s(pick % 24, 'x');
  for (auto &c : s) c = (char)(in.Byte() | 1);  // a NUL would end the string early
  return s;
}

void DecodeSmbios(FuzzInput &in, boot::Board &b) {
  // The built-in board's records, each kept, dropped or changed, then new ones.
  std::vector<boot::SmbiosRecord> out;
  for (auto r : b.smbios) {
    uint8_t op = in.Byte();
    if (op % 4 == 1) continue;
    if (op % 4 == 2) {
      r.handle = in.Word();
      unsigned at = in.Byte();
      if (!r.fields.empty()) r.fields[at % r.fields.size()] = in.Byte();
      if (!r.strings.empty()) r.strings[in.Byte() % r.strings.size()] = String(in);
    }
    if (op % 4 == 3) {
      r.fields.resize(in.Byte() % 40);
      r.strings.resize(in.Byte() % 8, "x");
    }
    out.push_back(r);
  }
  for (unsigned n = in.Byte() % 4; n > 0; n--) {
    static const uint8_t types[] = {1, 2, 8, 41};
    boot::SmbiosRecord r;
    uint8_t t = in.Byte();
    r.type = t < 0xC0 ? types[t % 4] : t;
    r.handle = in.Word();
    r.fields.resize(in.Byte() % 40);
    for (auto &f : r.fields) f = in.Byte();
    for (unsigned s = in.Byte() % 8; s > 0; s--) r.strings.push_back(String(in));
    out.push_back(r);
  }
  b.smbios = out;
}

std::optional<boot::LanController> DecodeLan(FuzzInput &in, std::optional<boot::LanController> c) {
  uint8_t op = in.Byte();
  if (op % 4 == 0) return c;
  if (op % 4 == 1) return std::nullopt;
  boot::LanController l = c.value_or(boot::LanController{});
  static const uint16_t models[] = {0x0D4C, 0x15F2, 0x15F3, 0x15B8};
  l.deviceId = op & 0x80 ? in.Word() : models[op >> 2 & 3];
  in.Fill(l.mac.data(), l.mac.size());
  l.bar0 = op & 0x40 ? 0 : 0xA0000000u + (in.Byte() % 64) * boot::kLanBarSize;
  l.command = in.Byte();
  return l;
}

Input Decode(FuzzInput &in) {
  Input x;
  boot::Board &b = x.board;
  b = boot::DefaultBoard();
  b.pmTicksPerRead = 4096;  // the start-up wait in a few hundred reads, not thousands
  const uint8_t what = in.Byte(), more = in.Byte();
  if (what & 1) {
    if (more & 1) {
      b.setup.reset();
    } else {
      b.setup->data.resize(in.Word() % (2 * SETUP_CONFIG_SIZE + 1));
      b.setup->attributes = in.Byte() & 7;
      for (size_t at : {SETUP_ROOT_PORT_DEVICE_OPTION, SETUP_SWAP_OPTION_A, SETUP_SWAP_OPTION_B}) {
        uint8_t v = in.Byte();
        if (at < b.setup->data.size()) b.setup->data[at] = v;
      }
    }
  }
  if (what & 2) DecodeSmbios(in, b);
  x.smbiosAsBuilt = !(what & 2);
  if (what & 4) {
    b.lan1 = DecodeLan(in, b.lan1);
    b.lan2 = DecodeLan(in, b.lan2);
    b.faults.lanRegistersAllOnes = more & 2;
  }
  if (what & 8) {
    if (more & 4) {
      b.platformFlags.reset();
    } else {
      b.platformFlags->resize(5 + in.Byte() % 12);
      in.Fill(b.platformFlags->data(), b.platformFlags->size());
    }
  }
  if (what & 16) {
    uint8_t rp = in.Byte();
    b.rootPort.state = (boot::RootPortState)(rp & 3);
    if (rp & 4) {
      uint8_t sec = in.Byte(), sub = in.Byte();
      b.rootPort.buses = std::make_pair(sec, sub);
    }
    if (rp & 8) b.rootPort.deviceVendor = in.Word();
    if (rp & 16) b.rootPort.deviceId = in.Word();
  }
  b.skipHob = what & 32;
  if (what & 64) {
    if (more & 8) b.lpcDeviceId = boot::kLpcDeviceIdLp;
    b.faults.gpioRegistersAllOnes = more & 16;
    const unsigned pads = more & 8 ? boot::kStrapGroupPadsLp : boot::kStrapGroupPads;
    for (unsigned n = in.Byte() % 4; n > 0; n--) {
      uint8_t pad = in.Byte(), state = in.Byte();
      b.pads[pad % pads] = {state & 3u, state >> 2 & 1u, (state & 8) != 0, (state & 16) != 0};
    }
  }
  if (more & 0x20) {
    // Producers that never come.
    uint8_t p = in.Byte();
    b.producers = {!(p & 1), !(p & 2), !(p & 4), !(p & 8), !(p & 16)};
  }
  if (what & 128) {
    uint8_t s = in.Byte(), n = in.Byte();
    x.service = kServices[s % (sizeof kServices / sizeof *kServices)];
    x.serviceNth = 1 + n % 4;
    x.serviceStatus = kStatuses[n >> 2 & 7];
  }
  x.stackFill = in.Byte();
  return x;
}

// The phase, rebuilt for each input in the same storage: the emulator keeps
// a reference to its machine.
struct Phase {
  std::optional<sim::VariableStore> variables;
  std::optional<boot::DxePhase> phase;
  void Build(const boot::Board &b) {
    Clear();
    variables.emplace(boot::BoardVariables(b));
    phase.emplace(b, boot::PeiResult{}, *variables,
                  [](sim::Machine &machine, sim::PeiCore *) { return fuzzmod::ForInput(machine, nullptr, kLimits); });
  }
  void Clear() {
    phase.reset();
    variables.reset();
  }
};
Phase *gPhase = nullptr;

void Prepare(const Input &x, FuzzInput &hobs, bool tracing) {
  gPhase->Build(x.board);
  boot::DxePhase &p = *gPhase->phase;
  p.hw.machine.tracing = tracing;
  p.modules->FillStack(x.stackFill);
  if (DXE_DRIVER_SETUP_ITEM) BuildFuzzHobs(hobs, p.core.Hobs(), gStartupWaitSkipHobGuid, gGpioUnlockHobGuid);
  if (x.service) p.hw.machine.faults.Arm(x.service, x.serviceNth, x.serviceStatus);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  gPhase = new Phase;
  fuzzmod::Initialize(argc, argv, kDriver);
  // The module made once, on the built-in board.
  gPhase->Build(boot::DefaultBoard());
  gPhase->Clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const Input x = Decode(in);
  try {
    boot::ValidateBoard(x.board);
  } catch (const boot::BoardError &) {
    return -1;  // no board the boot program would build
  }
  FuzzInput hobs = in;
  Prepare(x, in, false);
  boot::DxePhase &p = *gPhase->phase;
  const inv::GpioLocks locks(*p.hw.pch);
  const inv::SetupVariable setup(*gPhase->variables);

  const boot::DxeOutcome o = p.Run();

  std::string broke;
  for (auto &e : o.errors)
    if (e != p.modules->LoadError(kOther) && broke.empty()) broke = e;
  const auto &prod = x.board.producers;
  // Without a failed call, pool is never left over. Events close once their
  // work is done, which takes every producer and, for the SMBIOS pruning, the
  // records it looks for (as on the built-in board).
  const bool clean = !x.service;
  const bool everything = clean && x.smbiosAsBuilt && prod.smbios && prod.smbiosEdit && prod.pcd &&
                          prod.platformFlags && prod.setupItem && x.board.platformFlags;
  sim::DxeExpected expected{.pool = clean ? std::optional<uint64_t>(0) : std::nullopt,
                            .openEvents = everything ? std::optional<size_t>(0) : std::nullopt,
                            .startsKeepInterrupts = true};
  const std::vector<std::string> health = sim::DxeHealthFindings(p.Health(o), expected);
  if (broke.empty())
    broke = inv::First({
        locks.Check(),
        setup.Check(),
        health.empty() ? "" : health.front(),
#if DXE_DRIVER_SETUP_ITEM
        p.producers.SetupItem().calls.size() % 11 ? "Setup items handed over in part" : "",
#endif
    });
  if (!broke.empty())
    fuzzmod::Finding(broke, [&]() -> const sim::Trace & {
      // The same input again, traced, for where in the image it went wrong.
      Prepare(x, hobs, true);
      gPhase->phase->Run();
      return gPhase->phase->hw.machine.trace;
    });
  gPhase->Clear();
  return 0;
}
