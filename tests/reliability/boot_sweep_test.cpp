// The whole simulated boot as the boot program runs it with every call the DXE
// drivers make failing in turn, for each status it may return, on the healthy
// board and on boards whose devices, tables or platform take the drivers down
// their other paths: one test per board. Every boot runs on both of the boot
// program's back-ends (sim/board/backend.h): the host builds (the PEI phase in
// its 32-bit process, the DXE phase here over the drivers' shared objects) and
// the images on the emulator, BoardInitPei in flash. A clean boot of each board
// finds the calls; then one boot per call and status. Every boot must end, keep
// the invariants and end as the sweep's model (boot_sweep_model.cpp) says the
// drivers promise, on each back-end; and the image's boot must make the same
// accesses and calls, with the same arguments and results, as the host build's
// (sim/board/trace_compare.h), apart from what flash drops in PEI.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "board/guids.h"
#include "board/pci_address.h"
#include "gpio/sideband.h"
#include "sim/board/backend.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/sim_board.h"
#include "tests/reliability/boot_sweep.h"
#include "tests/support/boot_backends.h"
#include "tests/support/invariants.h"
#include "sim/board/trace_compare.h"
#include "uefi/pcd.h"
#include "uefi/smbios.h"

namespace sweep {
namespace {

constexpr unsigned kStartupWaitReadLimit = 1000000;
constexpr size_t kLanProtocolRecordSize = 72;
// The DXE phase writes only the root port's path and the LAN controllers' command bytes.
constexpr uint64_t kRootPortCommand = PciEcamAddress(PCI_CFG_ADDRESS(0, 0x1C, 6, PCI_COMMAND_OFFSET)),
                   kRootPortBuses =
                       PciEcamAddress(PCI_CFG_ADDRESS(0, 0x1C, 6, PCI_BRIDGE_BUS_NUMBERS_OFFSET)),
                   kBridgeBuses = PciEcamAddress(PCI_CFG_ADDRESS(0x22, 0, 0, PCI_BRIDGE_BUS_NUMBERS_OFFSET));
constexpr uint64_t kSidebandFirst = PciEcamAddress(PCI_CFG_ADDRESS(SB_BUS, SB_DEVICE, SB_FUNCTION, 0)),
                   kSidebandLast = kSidebandFirst + 0xFFF;

// A boot that does not end is reported with the fault that caused it.
char gRunning[200];
void OnWatchdog(int) {
  static const char head[] = "boot fault sweep: a boot did not end: ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, gRunning, strlen(gRunning));
  (void)!write(2, "\n", 1);
  _exit(1);
}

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
                          const std::map<std::string, unsigned> &counted,
                          const std::function<std::string(uint64_t)> &functionName) {
  std::vector<Site> sites;
  std::map<std::string, unsigned> seen;
  std::string step, context;
  bool harnessCallPending = false;
  unsigned variableReads = 0, recordCopies = 0, frees = 0;
  for (auto &e : trace) {
    if (e.IsStep()) {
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
      context = functionName(e.args.at(1));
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
      s.what = functionName(a.at(2));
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

// A boot's trace as the comparison of the back-ends reads it.
struct Traced {
  std::vector<boot::TraceLine> lines;
};

struct PeiPhase {
  boot::PeiResult result;
  std::string problem;  // what the back-end itself found wrong
};

const PeiPhase &PeiFor(boot::BootBackend &backend, const boot::Board &b) {
  static std::map<std::pair<const boot::BootBackend *, std::string>, PeiPhase> cache;
  std::pair<const boot::BootBackend *, std::string> key{&backend, boot::BoardToJson(b).dump()};
  auto it = cache.find(key);
  if (it == cache.end()) {
    PeiPhase p;
    p.result = backend.RunPei(b);
    if (!p.result.imageUnchanged) p.problem = "BoardInitPei's image changed in flash";
    if (!p.result.errors.empty()) p.problem = "BoardInitPei did not run to its end: " + p.result.errors.front();
    it = cache.emplace(key, std::move(p)).first;
  }
  return it->second;
}

class BootSweep {
 public:
  BootSweep(boot::BootBackend &backend, const SweepBoard &c)
      : backend_(backend), config_(c), peiPhase_(PeiFor(backend, config_.board)), pei_(peiPhase_.result) {
    boot::SimBoard initial(config_.board);
    locksBefore_ = inv::GpioLocks::Read(*initial.pch);
  }

  // One boot with the fault armed (none for a clean boot, which also returns
  // its call sites in sites), its trace as comparable lines in traced. Returns
  // what broke, or "".
  std::string Run(const SweepFault &fault, const Site *failed, std::vector<Site> *sites, Traced &traced) {
    const boot::Board &b = config_.board;
    sim::VariableStore variables = boot::BoardVariables(b);
    inv::SetupVariable setupGuard(variables);
    std::unique_ptr<boot::DxePhase> phasePtr;
    try {
      phasePtr = backend_.NewDxePhase(b, pei_, variables);
    } catch (const std::exception &e) {
      return std::string("DXE phase not set up: ") + e.what();
    }
    auto &phase = *phasePtr;
    auto &hw = phase.hw;
    auto &m = hw.machine;
    // A broken timer's two million readings fold into a few entries: every
    // board is traced, and its writes checked.
    m.tracing = true;

    const auto pchBefore = hw.pch->Snapshot();
    std::vector<std::array<uint8_t, 4096>> lanBefore;
    for (auto *c : hw.lan) lanBefore.push_back(c->config);
    const auto *lanRecord = reinterpret_cast<const uint8_t *>(
        (uintptr_t)phase.modules->Symbol(boot::Module::BoardInitDxe, "gOnboardLanMacProtocol"));
    if (!lanRecord) return "BoardInitDxe has no LAN protocol record";
    const std::vector<uint8_t> lanRecordBefore(lanRecord, lanRecord + kLanProtocolRecordSize);
    const size_t variablesBefore = variables.size();
    const std::vector<uint8_t> flagsBefore =
        phase.producers.Flags() ? phase.producers.Flags()->Bytes() : std::vector<uint8_t>{};

    if (!fault.service.empty()) m.faults.Arm(fault.service, fault.nth, fault.status);
    std::snprintf(gRunning, sizeof gRunning, "%s: %s", config_.name.c_str(),
                  fault.ToString().c_str());
    alarm(60);
    boot::DxeRecord rec;
    try {
      rec = boot::RecordDxePhase(phase);
    } catch (const std::exception &e) {
      alarm(0);
      return std::string("the boot did not run to its end: ") + e.what();
    }
    alarm(0);
    const boot::DxeOutcome &out = rec.outcome;
    if (!out.errors.empty()) return "the boot did not run to its end: " + out.errors.front();
    if (sites)
      *sites = SitesOf(rec.trace, m.faults.AllCalls(),
                       [&](uint64_t address) { return phase.modules->FunctionName(address); });
    traced.lines = boot::ComparableLines(rec.trace, boot::TracePhase::Dxe, rec.functions);

    const Expected x = Expect(config_, fault, failed, flagsBefore);
    std::vector<std::string> broke;
    auto expect = [&](bool ok, const std::string &what) {
      if (!ok) broke.push_back(what);
    };

    // What the model promises.
    expect(out.boardInitDxeStatus == x.boardInitDxeStatus,
           "BoardInitDxeEntry returned " + boot::Hex(out.boardInitDxeStatus));
    expect(out.setupItemDxeStatus == x.setupItemDxeStatus,
           "SetupItemDxeEntry returned " + boot::Hex(out.setupItemDxeStatus));
    if (const sim::Variable *v = variables.Find(u"Setup", gSetupVariableGuid))
      expect(v->data == x.setup, "Setup bytes other than expected");
    expect(m.faults.Calls("SetVariable") == x.setupWrites,
           std::to_string(m.faults.Calls("SetVariable")) + " Setup writes, expected " +
               std::to_string(x.setupWrites));
    const std::vector<boot::SmbiosRecord> &after = rec.smbiosAfter;
    bool sameTable = after.size() == x.smbios.size();
    for (size_t i = 0; sameTable && i < x.smbios.size(); i++)
      sameTable = after[i].handle == x.smbios[i].handle && after[i].Bytes() == x.smbios[i].Bytes();
    expect(sameTable, "SMBIOS table other than expected");
    expect(rec.setupItems.size() == x.setupItems,
           std::to_string(rec.setupItems.size()) + " setup items handed over");
    expect(out.lanProtocolFound == x.lanProtocolFound,
           "LAN protocol found: " + std::to_string(out.lanProtocolFound));
    if (out.lanProtocolFound) {
      expect(out.lanStatus == x.lanStatus, "LAN protocol returned " + boot::Hex(out.lanStatus));
      expect(out.lanBuffer1 == x.lanBuffer1, "first LAN list: " + boot::HexBytes(out.lanBuffer1));
      expect(out.lanList2 == x.lanList2, "second LAN list: " + boot::HexBytes(out.lanList2));
    }
    if (rec.flagsAfter)
      expect(*rec.flagsAfter == x.flags, "flags record " + boot::HexBytes(*rec.flagsAfter));

    // Invariants of every boot: the DXE phase's health with the events and
    // pool the model leaves, and no driver's start changing the interrupt flag.
    for (std::string &finding :
         sim::DxeHealthFindings(rec.health, {.pool = x.poolLeft, .openEvents = x.openEvents, .startsKeepInterrupts = true}))
      broke.push_back(std::move(finding));
    expect(out.interruptsBeforeStart[0] == b.dxeInterrupts, "interrupt flag at the first driver's start");
    if (b.faults.pmTimer != boot::PmTimerFault::None && !b.skipHob)
      expect(hw.pmTimer.reads == 2 * kStartupWaitReadLimit,
             std::to_string(hw.pmTimer.reads) + " timer reads with the timer broken");
    const std::string locks = inv::GpioLocks::Compare(locksBefore_, inv::GpioLocks::Read(*hw.pch));
    expect(locks.empty(), locks);
    const std::string setupCheck = setupGuard.Check();
    expect(setupCheck.empty(), setupCheck);
    expect(variables.size() == variablesBefore, "a variable was created");
    expect(hw.pch->Snapshot() == pchBefore, "the DXE phase changed a PCH register");
    for (size_t i = 0; i < hw.lan.size(); i++) {
      expect(hw.lan[i]->config == lanBefore[i], "a LAN controller's configuration changed");
      expect(hw.lan[i]->readsWithoutDecoding == 0 && hw.lan[i]->registerWrites == 0,
             "LAN registers read without decoding, or written");
    }
    expect(std::equal(lanRecordBefore.begin(), lanRecordBefore.end(), lanRecord),
           "the LAN protocol record changed");
    {
      std::set<uint64_t> allowed = {kRootPortCommand, kRootPortBuses, kBridgeBuses};
      if (b.lan1)
        allowed.insert(PCIE_ECAM_BASE + ((uint64_t)b.lan1Address << 12) + PCI_COMMAND_OFFSET);
      if (b.lan2) allowed.insert(PCIE_ECAM_BASE + ((uint64_t)b.lan2Bus << 20) + PCI_COMMAND_OFFSET);
      for (auto &e : rec.trace.Writes())
        if (e.kind == sim::TraceKind::IoWrite || !allowed.count(e.address))
          broke.push_back("DXE wrote " + e.ToString());
    }
    expect(pei_.entryStatus == 0 && pei_.ppiLocated && pei_.unexpectedCalls == 0 &&
               pei_.unmappedAccesses == 0,
           "PEI phase: entry " + boot::Hex(pei_.entryStatus) + ", stray calls or accesses");
    expect(peiPhase_.problem.empty(), peiPhase_.problem);
    // With no lock to change, the PEI phase has no message to send.
    bool locked = false;
    for (auto &[n, p] : b.pads) locked |= p.cfgLock || p.outputLock;
    if (!locked)
      for (auto &e : pei_.trace.Accesses(sim::TraceKind::MmioWrite, kSidebandFirst, kSidebandLast))
        broke.push_back("PEI used the sideband bridge with no lock set: " + e.ToString());

    std::string text;
    for (size_t i = 0; i < broke.size() && i < 3; i++) text += (i ? "; " : "") + broke[i];
    return text;
  }

 private:
  boot::BootBackend &backend_;
  const SweepBoard &config_;
  const PeiPhase &peiPhase_;
  const boot::PeiResult &pei_;
  inv::GpioLocks::Values locksBefore_;
};

// Each wait of BoardInitPei on a sideband bridge that never finishes: status
// reads showing busy, counted through the trace's repeat counts.
std::vector<uint64_t> SidebandWaits(const sim::Trace &trace) {
  const uint64_t status = PciEcamAddress(SB_STATUS_REG);
  std::vector<uint64_t> waits;
  uint64_t run = 0;
  for (auto &e : trace) {
    if (e.kind == sim::TraceKind::MmioRead && e.address == status && (e.value & SB_STATUS_BUSY)) {
      run += e.count;
      continue;
    }
    if (e.IsAccess() && run) waits.push_back(run), run = 0;
  }
  if (run) waits.push_back(run);
  return waits;
}

// The PEI phase of the image against the host build's: the same accesses and
// calls with the same results, except the reads the image repeats because
// flash dropped its cached copy, and the same outcome. Returns what differs.
std::string ComparePei(const SweepBoard &board) {
  const PeiPhase &hp = PeiFor(boottest::HostBuilds(), board.board);
  const PeiPhase &ip = PeiFor(boottest::Images(), board.board);
  const boot::PeiResult &h = hp.result, &i = ip.result;
  std::vector<std::string> broke;
  auto expect = [&](bool same, const std::string &what) {
    if (!same) broke.push_back(what);
  };
  boot::Difference d =
      boot::FirstDifference(boot::ComparableLines(h.trace, boot::TracePhase::Pei),
                                boot::ComparableLines(i.trace, boot::TracePhase::Pei), true);
  expect(d.text.empty(), "trace, " + d.text);
  // Each repeated read follows a write that flash dropped.
  expect(d.repeated <= i.flashWritesDropped, std::to_string(d.repeated) + " reads repeated, " +
                                                 std::to_string(i.flashWritesDropped) + " writes dropped");
  if (i.errors != h.errors)
    broke.push_back("errors: " + (i.errors.empty() ? h.errors : i.errors).front());
  expect(i.entryStatus == h.entryStatus, "entry returned " + boot::Hex(i.entryStatus));
  expect(i.ppiLocated == h.ppiLocated && i.boardValueStatus == h.boardValueStatus &&
             i.boardValue == h.boardValue && i.boardFlag == h.boardFlag && i.variantStrap == h.variantStrap,
         "the board PPI answered otherwise");
  expect(i.superIoAfter == h.superIoAfter, "Super I/O registers");
  bool sameHobs = i.guidHobs.size() == h.guidHobs.size();
  for (size_t k = 0; sameHobs && k < i.guidHobs.size(); k++)
    sameHobs = std::memcmp(&i.guidHobs[k].name, &h.guidHobs[k].name, sizeof(EFI_GUID)) == 0 &&
               i.guidHobs[k].data == h.guidHobs[k].data;
  expect(sameHobs, "GUID HOBs");
  expect(i.unexpectedCalls == h.unexpectedCalls && i.unmappedAccesses == h.unmappedAccesses &&
             i.poolBytes == h.poolBytes,
         "stray calls, unmapped accesses or pool");
  expect(ip.problem.empty(), ip.problem);
  // A bridge that never finishes holds each message for exactly the poll limit.
  const auto fault = board.board.faults.sideband;
  if (fault == boot::SidebandFault::Busy || fault == boot::SidebandFault::BusyAfterStart)
    for (uint64_t polls : SidebandWaits(i.trace))
      expect(polls == SB_POLL_LIMIT, "a sideband wait of " + std::to_string(polls) + " status reads");
  std::string text;
  for (size_t k = 0; k < broke.size() && k < 3; k++) text += (k ? "; " : "") + broke[k];
  return text;
}

bool SameSites(const std::vector<Site> &a, const std::vector<Site> &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Site &p, const Site &q) {
    return p.service == q.service && p.nth == q.nth && p.context == q.context && p.what == q.what;
  });
}

// The PEI phase compared; then the clean boot and every call failing in turn,
// each on both back-ends, each checked against the model and the invariants,
// and the image's boot compared with the host build's. Each failure names the
// board, the call site and the status.
void SweepBoardOnBothBackEnds(const SweepBoard &board) {
  ASSERT_EQ(board.problem, "") << board.name;
  signal(SIGALRM, OnWatchdog);
  EXPECT_EQ(ComparePei(board), "") << board.name << ": PEI phase, image against host build";
  BootSweep host(boottest::HostBuilds(), board), image(boottest::Images(), board);
  SweepFigures f;
  unsigned same = 0;
  auto runBoth = [&](const SweepFault &fault, const Site *site, std::vector<Site> *hostSites,
                  std::vector<Site> *imageSites) {
    const std::string what = site ? fault.ToString() + " (" + site->context + ", " + site->what + ")"
                                  : std::string("clean boot");
    Traced h, i;
    std::string hostBroke = host.Run(fault, site, hostSites, h);
    std::string imageBroke = image.Run(fault, site, imageSites, i);
    f.runs++;
    f.survived += hostBroke.empty() && imageBroke.empty();
    EXPECT_EQ(hostBroke, "") << board.name << ": " << what << ", host build";
    EXPECT_EQ(imageBroke, "") << board.name << ": " << what << ", image";
    if (h.lines.empty() || i.lines.empty()) return;  // a boot that did not end is reported above
    std::string d = boot::FirstDifference(h.lines, i.lines, false).text;
    same += d.empty();
    EXPECT_EQ(d, "") << board.name << ": " << what << ": the image's DXE phase differs from the host build's";
  };
  std::vector<Site> sites, imageSites;
  runBoth(SweepFault{}, nullptr, &sites, &imageSites);
  EXPECT_TRUE(SameSites(sites, imageSites)) << board.name << ": the clean boots found other call sites";
  if (board.sweep)
    for (const Site &site : sites) {
      f.sites++;
      for (EFI_STATUS status : SweepStatuses(site.service))
        runBoth({site.service, site.nth, status}, &site, nullptr, nullptr);
    }
  std::printf("%-66s %3u call sites, %4u boots, %4u survived, %4u alike\n", board.name.c_str(), f.sites,
              f.runs, f.survived, same);
  if (board.sweep) EXPECT_GT(f.sites, 0u) << "a clean boot found no call to fail";
  EXPECT_EQ(f.survived, f.runs);
  EXPECT_EQ(same, f.runs);
}

class BootFaultSweep : public ::testing::TestWithParam<SweepBoard> {};

TEST_P(BootFaultSweep, EveryDriverCallFailingInTurnOnBothBackEnds) { SweepBoardOnBothBackEnds(GetParam()); }

std::string TestName(const ::testing::TestParamInfo<SweepBoard> &info) { return sweep::TestName(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Boards, BootFaultSweep, ::testing::ValuesIn(SweepBoards()), TestName);

}  // namespace
}  // namespace sweep
