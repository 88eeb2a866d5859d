// The whole simulated boot as the boot program runs it (the PEI phase in its
// 32-bit process, the DXE phase here over the drivers' shared objects) with
// every call the DXE drivers make failing in turn, for each status it may
// return, on the healthy board and on boards whose devices misbehave. A clean
// boot of each board finds the calls; then one boot per call and status. Every
// boot must end, keep the invariants, and show what the drivers promise for
// that failure: which records, variables and flags change, which events stay
// open, what the LAN protocol answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "board/guids.h"
#include "board/setup_config.h"
#include "tests/reliability/sweep.h"
#include "tests/support/invariants.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/pei_process.h"
#include "uefi/pcd.h"
#include "uefi/smbios.h"

namespace {

using boot::Board;
using boot::SmbiosRecord;

constexpr uint32_t kFlagsMask = 0xFFC0BF8F;
constexpr unsigned kStartupWaitReadLimit = 1000000;
constexpr size_t kLanProtocolRecordSize = 72;
constexpr uint64_t kRootPortCommand = 0xE00E6004, kRootPortBuses = 0xE00E6018,
                   kBridgeBuses = 0xE2200018;
constexpr uint64_t kEcamBase = 0xE0000000;
constexpr uint64_t kSidebandFirst = 0xE00F9000, kSidebandLast = 0xE00F9FFF;

// A boot that does not end is reported with the fault that caused it.
char gRunning[200];
void OnWatchdog(int) {
  static const char head[] = "boot fault sweep: a boot did not end: ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, gRunning, strlen(gRunning));
  (void)!write(2, "\n", 1);
  _exit(1);
}

// One call the drivers made in a clean boot.
struct Site {
  std::string service;
  unsigned nth = 0;
  std::string context;  // the driver function that made it
  std::string what;     // what it was about: event function, protocol, record, token...
};

// A board of the sweep and how it is booted.
struct Config {
  std::string name;
  Board board;
  bool sweep = true;  // every call failing in turn, else the clean boot only
  bool interruptsOn = true;
  bool flagsRecordNull = false;  // the flags protocol hands out no record
};

std::string ProtocolName(uint64_t data1) {
  struct Known {
    const EFI_GUID &guid;
    const char *name;
  } known[] = {
      {gOnboardLanMacProtocolGuid, "ONBOARD_LAN_MAC_PROTOCOL"},
      {gEfiSmbiosProtocolGuid, "EFI_SMBIOS_PROTOCOL"},
      {gSmbiosEditProtocolGuid, "SMBIOS_EDIT_PROTOCOL"},
      {gPcdProtocolGuid, "PCD_PROTOCOL"},
      {gPlatformFlagsProtocolGuid, "PLATFORM_FLAGS_PROTOCOL"},
      {gSetupItemProtocolGuid, "SETUP_ITEM_PROTOCOL"},
  };
  for (auto &k : known)
    if (k.guid.Data1 == data1) return k.name;
  return boot::Hex(data1);
}

bool IsInstallStep(const std::string &s) {
  return s == boot::kStepInstallSmbios || s == boot::kStepInstallSmbiosEdit ||
         s == boot::kStepInstallPcd || s == boot::kStepInstallPlatformFlags ||
         s == boot::kStepInstallSetupItem;
}

// Every call the fault injector counts, with the driver code that made it;
// the calls the boot's own producers and consumer make are left out.
std::vector<Site> SitesOf(const std::vector<sim::TraceEntry> &trace,
                          const std::map<std::string, unsigned> &counted) {
  std::vector<Site> sites;
  std::map<std::string, unsigned> seen;
  std::string step, context;
  bool harnessCallPending = false;
  unsigned variableReads = 0, recordCopies = 0, frees = 0;
  for (auto &e : trace) {
    if (e.kind == sim::TraceKind::Note) {
      step = e.name;
      context = step == boot::kStepStartBoardInitDxe   ? "BoardInitDxeEntry"
                : step == boot::kStepStartSetupItemDxe ? "SetupItemDxeEntry"
                : step == boot::kStepLanConsumer       ? "OnboardLanMacGet"
                                                       : "";
      harnessCallPending = IsInstallStep(step) || step == boot::kStepLanConsumer;
      continue;
    }
    if (e.kind != sim::TraceKind::Call) continue;
    if (e.name == "Notify") {
      context = boot::FunctionName(reinterpret_cast<const void *>((uintptr_t)e.args.at(1)));
      continue;
    }
    if (!counted.count(e.name)) continue;
    Site s{e.name, ++seen[e.name], context, ""};
    if (harnessCallPending) {
      harnessCallPending = false;
      continue;
    }
    const auto &a = e.args;
    if (s.service == "CreateEvent" || s.service == "CreateEventEx")
      s.what = boot::FunctionName(reinterpret_cast<const void *>((uintptr_t)a.at(2)));
    else if (s.service == "InstallProtocolInterface")
      s.what = ProtocolName(a.at(2));
    else if (s.service == "RegisterProtocolNotify")
      s.what = ProtocolName(a.at(0));
    else if (s.service == "LocateProtocol" || s.service == "CloseEvent")
      s.what = context;
    else if (s.service == "GetVariable")
      s.what = ++variableReads == 1 ? "first" : "second";
    else if (s.service == "SetVariable")
      s.what = variableReads == 1 ? "first" : "second";
    else if (s.service == "Smbios.GetNext")
      s.what = "type " + std::to_string(a.at(1));
    else if (s.service == "Smbios.UpdateString" || s.service == "SmbiosEdit.DeleteRecord")
      s.what = boot::Hex(a.at(0), 4);
    else if (s.service == "SmbiosEdit.GetRecordCopy")
      s.what = std::to_string(++recordCopies) + ": " + std::to_string(a.at(0)) + "," +
               std::to_string(a.at(1));
    else if (s.service == "FreePool")
      s.what = std::to_string(++frees);
    else if (s.service == "Pcd.Get32")
      s.what = std::to_string(a.at(0));
    sites.push_back(s);
  }
  return sites;
}

const boot::PeiResult &PeiFor(const Board &b) {
  static std::map<std::string, boot::PeiResult> cache;
  std::string key = boot::BoardToJson(b).dump();
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, boot::RunPeiProcess(b, SWEEP_QEMU, SWEEP_PEI_PROGRAM)).first;
  return it->second;
}

bool SupportedLan(const std::optional<boot::LanController> &c) {
  return c && (c->deviceId == 0x0D4C || c->deviceId == 0x15F2 || c->deviceId == 0x15F3);
}

class BootSweep {
 public:
  explicit BootSweep(Config c) : config_(std::move(c)), pei_(PeiFor(config_.board)) {
    boot::SimBoard initial(config_.board);
    locksBefore_ = inv::GpioLocks::Read(*initial.pch);
  }

  // One boot with the fault armed (none for a clean boot, which also returns
  // its call sites in sites). Returns what broke, or "".
  std::string Run(const SweepFault &fault, const Site *failed, std::vector<Site> *sites) {
    const Board &b = config_.board;
    sim::VariableStore variables;
    if (b.setup) variables.Set(u"Setup", gSetupVariableGuid, b.setup->attributes, b.setup->data);
    inv::SetupVariable setupGuard(variables);
    boot::DxePhase phase(b, pei_, variables, SWEEP_BOARD_INIT_DXE, SWEEP_SETUP_ITEM_DXE);
    auto &hw = phase.hw;
    auto &m = hw.machine;
    // A broken timer is read two million times: too many to record.
    const bool traced = b.faults.pmTimer == boot::PmTimerFault::None;
    m.tracing = traced;
    m.interruptsEnabled = config_.interruptsOn;
    phase.beforeStep = [&](const char *step) {
      if (std::string(step) == boot::kStepReadyToBoot && config_.flagsRecordNull &&
          phase.producers.Flags())
        phase.producers.Flags()->Protocol()->Record = nullptr;
    };

    const auto pchBefore = hw.pch->Snapshot();
    std::vector<std::array<uint8_t, 4096>> lanBefore;
    for (auto *c : hw.lan) lanBefore.push_back(c->config);
    const auto *lanRecord = static_cast<const uint8_t *>(phase.drivers->Symbol(boot::DxeDriver::BoardInitDxe, "gOnboardLanMacProtocol"));
    if (!lanRecord) return "BoardInitDxe has no LAN protocol record";
    const std::vector<uint8_t> lanRecordBefore(lanRecord, lanRecord + kLanProtocolRecordSize);
    const size_t variablesBefore = variables.size();
    const std::vector<uint8_t> flagsBefore =
        phase.producers.Flags() ? phase.producers.Flags()->Bytes() : std::vector<uint8_t>{};

    if (!fault.service.empty()) m.faults.Arm(fault.service, fault.nth, fault.status);
    std::snprintf(gRunning, sizeof gRunning, "%s: %s", config_.name.c_str(),
                  fault.ToString().c_str());
    alarm(60);
    boot::DxeOutcome out = phase.Run();
    alarm(0);
    if (sites) *sites = SitesOf(m.trace, m.faults.AllCalls());

    // Which call failed, and how: an error replaced the call, a warning let it
    // run. The drivers test some statuses for EFI_SUCCESS exactly, others by
    // their sign.
    const bool error = EFI_ERROR(fault.status);
    auto any = [&](const char *service, const std::string &what) {
      return failed && failed->service == service && failed->what == what;
    };
    auto err = [&](const char *service, const std::string &what) {
      return any(service, what) && error;
    };

    // What the board gives a clean boot.
    const bool lp = boot::IsLpSeries(b.lpcDeviceId);
    const bool strapReadable = !lp && b.Pad(1).owner == 0 && !b.faults.gpioRegistersAllOnes;
    const unsigned strap = b.Pad(1).input;
    const bool devicePresent = b.rootPort.state == boot::RootPortState::Device;
    const bool setupUsable = b.setup && b.setup->data.size() == SETUP_CONFIG_SIZE;
    const auto &prod = b.producers;

    std::vector<std::string> broke;
    auto expect = [&](bool ok, const std::string &what) {
      if (!ok) broke.push_back(what);
    };

    // Entries.
    EFI_STATUS boardStatus = any("GetVariable", "first") && !error ? fault.status : EFI_SUCCESS;
    expect(out.boardInitDxeStatus == boardStatus,
           "BoardInitDxeEntry returned " + boot::Hex(out.boardInitDxeStatus));
    const bool itemEvent = !err("CreateEvent", "OnSetupItemProtocol");
    const bool itemLoaded = itemEvent && !err("RegisterProtocolNotify", "SETUP_ITEM_PROTOCOL");
    EFI_STATUS itemStatus = (any("CreateEvent", "OnSetupItemProtocol") && error) ||
                                    any("RegisterProtocolNotify", "SETUP_ITEM_PROTOCOL")
                                ? fault.status
                                : EFI_SUCCESS;
    expect(out.setupItemDxeStatus == itemStatus,
           "SetupItemDxeEntry returned " + boot::Hex(out.setupItemDxeStatus));

    // Setup: the first read decides the root-port byte, the second the exchange.
    std::vector<uint8_t> setup = b.setup ? b.setup->data : std::vector<uint8_t>{};
    unsigned setupWrites = 0;
    if (setupUsable && !any("GetVariable", "first") && devicePresent) {
      setupWrites++;
      if (!err("SetVariable", "first")) setup[SETUP_ROOT_PORT_DEVICE_OPTION] = 0;
    }
    if (setupUsable && !any("GetVariable", "second")) {
      setupWrites++;
      auto exchanged = setup;
      for (size_t at : {SETUP_SWAP_OPTION_A, SETUP_SWAP_OPTION_B})
        exchanged[at] = exchanged[at] == 1 ? 2 : exchanged[at] == 2 ? 1 : exchanged[at];
      if (!err("SetVariable", "second")) setup = exchanged;
    }
    if (const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid))
      expect(v->data == setup, "Setup bytes other than expected");
    expect(m.faults.Calls("SetVariable") == setupWrites,
           std::to_string(m.faults.Calls("SetVariable")) + " Setup writes, expected " +
               std::to_string(setupWrites));

    // SMBIOS product names.
    // The producer keeps its records in handle order.
    std::vector<SmbiosRecord> table = b.smbios;
    std::sort(table.begin(), table.end(), [](auto &x, auto &y) { return x.handle < y.handle; });
    const bool smbiosEvent = !err("CreateEvent", "UpdateSmbiosProductNames");
    const bool smbiosRuns = !any("CreateEvent", "UpdateSmbiosProductNames") &&
                            !err("RegisterProtocolNotify", "EFI_SMBIOS_PROTOCOL") && prod.smbios;
    const bool namesDone = smbiosRuns && !err("LocateProtocol", "UpdateSmbiosProductNames");
    if (namesDone && strapReadable) {
      for (uint8_t type : {1, 2}) {
        if (err("Smbios.GetNext", "type " + std::to_string(type))) continue;
        for (auto &r : table) {
          if (r.type != type) continue;
          unsigned n = r.fields.size() > 1 ? r.fields[1] : 0;
          if (n >= 1 && n <= r.strings.size() && r.strings[n - 1] == boot::kVariantNames[0] &&
              !err("Smbios.UpdateString", boot::Hex(r.handle, 4)))
            r.strings[n - 1] = boot::kVariantNames[strap != 0];
          break;
        }
      }
    }
    bool smbiosOpen = smbiosEvent && (!namesDone || err("CloseEvent", "UpdateSmbiosProductNames"));

    // SMBIOS pruning.
    const bool editEvent = !err("CreateEvent", "PruneSmbiosRecords");
    const bool pruneRuns = !any("CreateEvent", "PruneSmbiosRecords") &&
                           !err("RegisterProtocolNotify", "SMBIOS_EDIT_PROTOCOL") && prod.smbiosEdit;
    bool pruneDone = pruneRuns && !strapReadable;
    size_t poolLeft = 0;
    auto nth = [&](uint8_t type, unsigned instance) -> SmbiosRecord * {
      for (auto &r : table)
        if (r.type == type && --instance == 0) return &r;
      return nullptr;
    };
    auto remove = [&](uint16_t handle) {
      if (err("SmbiosEdit.DeleteRecord", boot::Hex(handle, 4))) return;
      for (auto it = table.begin(); it != table.end(); ++it)
        if (it->handle == handle) {
          table.erase(it);
          return;
        }
    };
    if (pruneRuns && strapReadable && !err("LocateProtocol", "PruneSmbiosRecords")) {
      const uint8_t first = strap ? 1 : 4;
      SmbiosRecord *r = nth(41, first);
      if (r && !err("SmbiosEdit.GetRecordCopy", "1: 41," + std::to_string(first))) {
        uint16_t h = r->handle;
        remove(h);
        if (strap) {
          remove((uint16_t)(h + 2));
          poolLeft += err("FreePool", "1");
          SmbiosRecord *port = nth(8, 3);
          // A failed port query keeps the event for a later installation.
          if (port && !err("SmbiosEdit.GetRecordCopy", "2: 8,3")) {
            remove(port->handle);
            poolLeft += err("FreePool", "2");
            pruneDone = true;
          }
        } else {
          poolLeft += err("FreePool", "1");
          pruneDone = true;
        }
      }
    }
    bool pruneOpen = editEvent && (!pruneDone || err("CloseEvent", "PruneSmbiosRecords"));
    std::vector<SmbiosRecord> after = phase.producers.SmbiosTable();
    bool sameTable = after.size() == table.size();
    for (size_t i = 0; sameTable && i < table.size(); i++)
      sameTable = after[i].handle == table[i].handle && after[i].Bytes() == table[i].Bytes();
    expect(sameTable, "SMBIOS table other than expected");

    // Setup items.
    const bool itemsRun = itemLoaded && prod.setupItem;
    const bool itemsDone = itemsRun && !err("LocateProtocol", "OnSetupItemProtocol");
    expect(phase.producers.SetupItems().size() == (itemsDone ? 11u : 0u),
           std::to_string(phase.producers.SetupItems().size()) + " setup items handed over");
    bool itemOpen = itemEvent && (!itemsDone || err("CloseEvent", "OnSetupItemProtocol"));

    // The LAN MAC protocol, as another driver calls it.
    const bool lanInstalled = !err("InstallProtocolInterface", "ONBOARD_LAN_MAC_PROTOCOL");
    expect(out.lanProtocolFound == lanInstalled, "LAN protocol found: " +
                                                     std::to_string(out.lanProtocolFound));
    if (out.lanProtocolFound) {
      const bool pcd = prod.pcd && !err("LocateProtocol", "OnboardLanMacGet");
      expect(out.lanStatus == (pcd ? EFI_SUCCESS : EFI_NOT_FOUND),
             "LAN protocol returned " + boot::Hex(out.lanStatus));
      auto list = [&](const std::optional<boot::LanController> &c, const char *token) {
        std::vector<uint8_t> l(7, 0xEE);
        l[0] = 0;
        if (pcd && SupportedLan(c) && !any("Pcd.Get32", token)) {
          l[0] = 1;
          for (int i = 0; i < 6; i++) l[1 + i] = b.faults.lanRegistersAllOnes ? 0xFF : c->mac[i];
        }
        return l;
      };
      std::vector<uint8_t> buffer1 = {0xEE, 0xEE, 0xEE};
      auto first = list(b.lan1, "484");
      buffer1.insert(buffer1.end(), first.begin(), first.end());
      expect(out.lanBuffer1 == buffer1, "first LAN list: " + boot::HexBytes(out.lanBuffer1));
      expect(out.lanList2 == list(b.lan2, "485"), "second LAN list: " + boot::HexBytes(out.lanList2));
    }

    // Ready-to-boot patch.
    const bool rtbEvent = !err("CreateEventEx", "OnReadyToBootPatch");
    std::vector<uint8_t> flags = flagsBefore;
    if (rtbEvent && devicePresent && !flags.empty() && !config_.flagsRecordNull &&
        !any("LocateProtocol", "OnReadyToBootPatch")) {
      uint32_t v;
      std::memcpy(&v, &flags[1], 4);
      v &= kFlagsMask;
      std::memcpy(&flags[1], &v, 4);
    }
    if (phase.producers.Flags())
      expect(phase.producers.Flags()->Bytes() == flags,
             "flags record " + boot::HexBytes(phase.producers.Flags()->Bytes()));
    bool rtbOpen = rtbEvent && err("CloseEvent", "OnReadyToBootPatch");

    size_t openEvents = smbiosOpen + pruneOpen + itemOpen + rtbOpen;
    expect(phase.core.OpenEvents() == openEvents,
           std::to_string(phase.core.OpenEvents()) + " events open, expected " +
               std::to_string(openEvents));

    // Invariants.
    for (int i = 0; i < 2; i++)
      expect(out.interruptsAfterStart[i] == out.interruptsBeforeStart[i] &&
                 out.interruptsBeforeStart[i] == config_.interruptsOn,
             "interrupt flag changed by a driver's start");
    if (b.faults.pmTimer != boot::PmTimerFault::None && !b.skipHob)
      expect(hw.pmTimer.reads == 2 * kStartupWaitReadLimit,
             std::to_string(hw.pmTimer.reads) + " timer reads with the timer broken");
    expect(inv::GpioLocks::Compare(locksBefore_, inv::GpioLocks::Read(*hw.pch)).empty(),
           inv::GpioLocks::Compare(locksBefore_, inv::GpioLocks::Read(*hw.pch)));
    expect(setupGuard.Check().empty(), setupGuard.Check());
    expect(variables.size() == variablesBefore, "a variable was created");
    expect(phase.core.badFrees == 0, "pool freed twice or never allocated");
    expect(phase.core.OutstandingPool() == poolLeft,
           std::to_string(phase.core.OutstandingPool()) + " pool blocks left");
    expect(phase.core.callbacksIntoUnloadedImages == 0, "callback into an unloaded driver");
    expect(phase.core.unexpectedCalls + phase.producers.UnexpectedCalls() == 0,
           "a service or member the drivers must not use was called");
    expect(hw.pch->Snapshot() == pchBefore, "the DXE phase changed a PCH register");
    for (size_t i = 0; i < hw.lan.size(); i++) {
      expect(hw.lan[i]->config == lanBefore[i], "a LAN controller's configuration changed");
      expect(hw.lan[i]->readsWithoutDecoding == 0 && hw.lan[i]->registerWrites == 0,
             "LAN registers read without decoding, or written");
    }
    expect(m.unmappedAccesses == 0,
           std::to_string(m.unmappedAccesses) + " accesses to addresses no device answers");
    expect(std::equal(lanRecordBefore.begin(), lanRecordBefore.end(), lanRecord),
           "the LAN protocol record changed");
    if (traced) {
      // The root port's path, and the LAN controllers' command bytes.
      std::set<uint64_t> allowed = {kRootPortCommand, kRootPortBuses, kBridgeBuses};
      if (b.lan1) allowed.insert(kEcamBase + ((uint64_t)b.lan1Address << 12) + 4);
      if (b.lan2) allowed.insert(kEcamBase + ((uint64_t)b.lan2Bus << 20) + 4);
      for (auto &e : m.trace) {
        if (e.kind == sim::TraceKind::IoWrite ||
            (e.kind == sim::TraceKind::MmioWrite && !allowed.count(e.address)))
          broke.push_back("DXE wrote " + e.ToString());
      }
    }
    expect(pei_.entryStatus == 0 && pei_.ppiLocated && pei_.unexpectedCalls == 0 &&
               pei_.unmappedAccesses == 0,
           "PEI phase: entry " + boot::Hex(pei_.entryStatus) + ", stray calls or accesses");
    // With no lock to change, the PEI phase has no message to send.
    bool locked = false;
    for (auto &[n, p] : b.pads) locked |= p.cfgLock || p.outputLock;
    if (!locked)
      for (auto &e : pei_.trace)
        if (e.kind == sim::TraceKind::MmioWrite && e.address >= kSidebandFirst &&
            e.address <= kSidebandLast)
          broke.push_back("PEI used the sideband bridge with no lock set: " + e.ToString());

    std::string text;
    for (size_t i = 0; i < broke.size() && i < 3; i++) text += (i ? "; " : "") + broke[i];
    return text;
  }

  // The clean boot, then every call failing in turn. Returns the figures.
  SweepFigures Sweep() {
    SweepFigures f;
    std::vector<Site> sites;
    std::string clean = Run(SweepFault{}, nullptr, &sites);
    EXPECT_EQ(clean, "") << config_.name << ": clean boot";
    f.runs++;
    f.survived += clean.empty();
    if (!config_.sweep) return f;
    for (const Site &site : sites) {
      f.sites++;
      for (EFI_STATUS status : SweepStatuses(site.service)) {
        SweepFault fault{site.service, site.nth, status};
        std::string broke = Run(fault, &site, nullptr);
        f.runs++;
        f.survived += broke.empty();
        EXPECT_EQ(broke, "") << config_.name << ": " << fault.ToString() << " (" << site.context
                             << ", " << site.what << ")";
      }
    }
    return f;
  }

 private:
  Config config_;
  const boot::PeiResult &pei_;
  inv::GpioLocks::Values locksBefore_;
};

Board Variant(unsigned v) {
  Board b = boot::DefaultBoard();
  for (unsigned pad : {0u, 1u}) b.pads[pad].input = v;
  return b;
}

std::vector<Config> Configs() {
  std::vector<Config> c;
  auto add = [&](const char *name, Board b, bool sweep = true) {
    b.name = name;
    c.push_back({name, std::move(b), sweep});
  };
  add("healthy, RQ40MT-7H", Variant(0));
  add("healthy, RQ40LV-2", Variant(1));
  {
    Board b = Variant(1);
    b.pads[0].cfgLock = b.pads[5].cfgLock = b.pads[0].outputLock = true;
    b.faults.sideband = boot::SidebandFault::ErrorCompletion;
    add("strap pads locked, every sideband message completing with an error", b);
    b.faults.sideband = boot::SidebandFault::Absent;
    add("strap pads locked, sideband bridge absent", b);
    b.faults.sideband = boot::SidebandFault::None;
    add("strap pads locked, sideband healthy", b);
  }
  for (auto fault : {boot::SidebandFault::Busy, boot::SidebandFault::BusyAfterStart}) {
    Board b = Variant(1);
    b.faults.sideband = fault;
    add(fault == boot::SidebandFault::Busy ? "sideband bridge busy forever, no lock set"
                                           : "sideband bridge never completing, no lock set",
        b);
  }
  {
    Board b = Variant(1);
    b.lpcDeviceId = 0xFFFF;
    add("PCH LPC controller absent", b);
    b = Variant(1);
    b.lpcDeviceId = boot::kLpcDeviceIdLp;
    add("LP-series PCH: no strap pads", b);
    b = Variant(1);
    b.pads[1].owner = 2;
    add("DXE strap pad owned by another agent", b);
    b = Variant(1);
    b.faults.gpioRegistersAllOnes = true;
    add("GPIO registers all ones", b);
  }
  {
    Board b = Variant(0);
    b.lan1.reset();
    b.lan2.reset();
    add("LAN controllers absent", b);
    b = Variant(0);
    b.faults.lanRegistersAllOnes = true;
    add("LAN registers all ones", b);
    b = Variant(0);
    b.lan1->deviceId = 0x1533;
    add("first LAN controller of another model", b);
  }
  {
    Board b = Variant(0);
    b.rootPort.state = boot::RootPortState::Absent;
    add("root port absent", b);
    b = Variant(0);
    b.rootPort.state = boot::RootPortState::BridgeOnly;
    b.rootPort.buses = {{0x30, 0x31}};
    add("root port numbered, nothing behind its bridge", b);
  }
  {
    Board b = Variant(0);
    b.setup.reset();
    add("no Setup variable", b);
    b = Variant(0);
    b.setup->data.resize(0x1000);
    add("Setup variable shorter than the record", b);
    b = Variant(0);
    b.setup->data.resize(SETUP_CONFIG_SIZE + 16);
    add("Setup variable longer than the record", b);
  }
  {
    Board b = Variant(1);
    b.producers = {false, false, false, false, false};
    add("no platform producers", b);
  }
  {
    Board b = Variant(0);
    b.faults.pmTimer = boot::PmTimerFault::Stuck;
    add("PM timer stuck", b, false);
    b.faults.pmTimer = boot::PmTimerFault::Absent;
    add("PM timer absent", b, false);
  }
  {
    Board b = Variant(0);
    b.skipHob = true;
    add("start-up wait skipped", b);
    add("interrupts disabled before DXE", Variant(0));
    c.back().interruptsOn = false;
    add("flags protocol without a record", Variant(0));
    c.back().flagsRecordNull = true;
  }
  return c;
}

TEST(BootFaultSweep, EveryDriverCallFailingInTurnOnHealthyAndFaultyBoards) {
  signal(SIGALRM, OnWatchdog);
  SweepFigures total;
  for (Config &config : Configs()) {
    std::string name = config.name;
    BootSweep sweep(std::move(config));
    SweepFigures f = sweep.Sweep();
    std::printf("%-66s %3u call sites, %4u boots, %4u survived\n", name.c_str(), f.sites, f.runs,
                f.survived);
    total.sites += f.sites;
    total.runs += f.runs;
    total.survived += f.survived;
  }
  std::printf("whole-boot fault sweep: %u call sites found, %u boots, %u survived\n", total.sites,
              total.runs, total.survived);
  EXPECT_GT(total.sites, 0u);
  EXPECT_EQ(total.survived, total.runs);
}

}  // namespace
