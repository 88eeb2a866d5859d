#include "tools/boot/run.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "board/guids.h"
#include "board/onboard_lan_mac.h"
#include "board/setup_config.h"
#include "sim/dxe_core.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/pei_process.h"
#include "sim/board/producers.h"
#include "sim/board/sim_board.h"

namespace boot {

namespace {

constexpr uint16_t kSuperIoIndex = 0x2E, kSuperIoData = 0x2F;
constexpr uint16_t kPmTimerPort = 0x1808;
// DW0 of the DXE strap pad: community 0x6A, pad 1 of group 0x080F.
constexpr uint64_t kDxeStrapDw0 = 0xFD6A0830;
constexpr uint64_t kStrapGroupLocks[2] = {0xFD6A00A0, 0xFD6A00A4};
// Writing the busy bit of the sideband status register starts a message.
constexpr uint64_t kSidebandStatus = 0xE00F90D8;
constexpr uint64_t kSidebandBusy = 0x0001;


bool IsSuperIoPort(uint64_t port) { return port == kSuperIoIndex || port == kSuperIoData; }

// Every register written in a phase, with its value before the phase (from
// `before`) and after it (from `after`).
std::vector<RegisterChange> Changes(const std::vector<sim::TraceEntry> &trace, SimBoard &before,
                                    SimBoard &after, const Board &board) {
  std::vector<RegisterChange> out;
  for (auto &e : trace) {
    if (e.kind != sim::TraceKind::MmioWrite && e.kind != sim::TraceKind::IoWrite) continue;
    if (e.kind == sim::TraceKind::IoWrite && IsSuperIoPort(e.address)) continue;
    RegisterChange *c = nullptr;
    for (auto &x : out)
      if (x.kind == e.kind && x.address == e.address && x.width == e.width) c = &x;
    if (!c) {
      out.push_back({e.kind, e.address, e.width, 0, 0, 0, RegisterName(e.kind, e.address),
                     RegisterMeaning(e.kind, e.address, board)});
      c = &out.back();
    }
    c->writes++;
  }
  for (auto &c : out) {
    c.before = before.Peek(c.kind, c.address, c.width);
    c.after = after.Peek(c.kind, c.address, c.width);
  }
  return out;
}

std::vector<sim::TraceEntry> Section(const std::vector<sim::TraceEntry> &trace,
                                     const std::string &note) {
  std::vector<sim::TraceEntry> out;
  bool in = false;
  for (auto &e : trace) {
    if (e.kind == sim::TraceKind::Note) {
      in = e.name == note;
      continue;
    }
    if (in) out.push_back(e);
  }
  return out;
}

std::optional<std::string> ProductString(const std::vector<SmbiosRecord> &table, uint8_t type) {
  for (auto &r : table)
    if (r.type == type) return r.StringAt(5);
  return std::nullopt;
}

std::string Label(const SmbiosRecord &r) {
  if (r.type == 8) return r.StringAt(6).value_or(r.StringAt(4).value_or(""));
  return r.StringAt(4).value_or("");
}

}  // namespace

BootRunner::BootRunner(const Board &board, BootPaths paths) : board_(board), paths_(std::move(paths)) {
  if (board.setup)
    variables_.Set(u"Setup", gSetupVariableGuid, board.setup->attributes, board.setup->data);
}

RunReport BootRunner::Run() {
  RunReport run{board_, {}};
  for (unsigned i = 1; i <= board_.boots; i++) run.boots.push_back(RunOne(i));
  return run;
}

BootReport BootRunner::RunOne(unsigned index) {
  BootReport r;
  r.index = index;
  Board b = board_;
  const sim::Variable *setupVar = variables_.Find(u"Setup", gSetupVariableGuid);
  if (setupVar) {
    b.setup = Board::Setup{setupVar->attributes, setupVar->data};
    r.setupBefore = setupVar->data;
    r.setupAttributesBefore = setupVar->attributes;
  } else {
    b.setup.reset();
  }
  r.superIoBefore = b.superIo;
  r.peiPadLevel = b.Pad(0).input;
  r.dxePadLevel = b.Pad(1).input;
  r.flagsBefore = b.producers.platformFlags ? b.platformFlags : std::nullopt;

  // PEI, in its own 32-bit process.
  r.pei = RunPeiProcess(b, paths_.qemu, paths_.peiProgram);
  auto &pei = r.pei;
  if (pei.entryStatus & 0x80000000u)
    r.failures.push_back("BoardInitPeiEntry returned " + StatusName(pei.entryStatus, 32));
  if (!pei.ppiLocated) r.failures.push_back("BOARD_INFO_PPI could not be located");
  else if (pei.boardValueStatus != 0)
    r.failures.push_back("GetBoardValue returned " + StatusName(pei.boardValueStatus, 32));
  if (pei.unexpectedCalls)
    r.failures.push_back("PEI: " + std::to_string(pei.unexpectedCalls) + " calls of PEI services the module must not use");
  if (pei.unmappedAccesses)
    r.failures.push_back("PEI: " + std::to_string(pei.unmappedAccesses) + " accesses to addresses no device answers");

  // The DXE process's board, brought to where PEI left it.
  SimBoard initial(b), afterPei(b);
  Replay(afterPei, pei.trace, r.failures);
  r.peiRegisters = Changes(pei.trace, initial, afterPei, b);
  for (int i = 0; i < 2; i++) {
    r.locksBefore[i] = (uint32_t)initial.Peek(sim::TraceKind::MmioRead, kStrapGroupLocks[i], 4);
    r.locksAfter[i] = (uint32_t)afterPei.Peek(sim::TraceKind::MmioRead, kStrapGroupLocks[i], 4);
  }
  for (auto &e : pei.trace)
    if (e.kind == sim::TraceKind::MmioWrite && e.address == kSidebandStatus && (e.value & kSidebandBusy))
      r.sidebandMessages++;

  {
    // Constructed last: the seam forwards to the newest machine.
    DxePhase phase(b, pei, variables_, paths_.boardInitDxe, paths_.setupItemDxe);
    auto &hw = phase.hw;
    auto &core = phase.core;
    auto &producers = phase.producers;
    auto &boardDxe = phase.boardInitDxe;
    auto &setupItemDxe = phase.setupItemDxe;
    unsigned writesBefore = variables_.writes;
    auto &m = hw.machine;
    m.tracing = true;
    DxeOutcome outcome = phase.Run();
    r.boardInitDxeStatus = outcome.boardInitDxeStatus;
    r.setupItemDxeStatus = outcome.setupItemDxeStatus;
    r.lanProtocolFound = outcome.lanProtocolFound;
    r.lanStatus = outcome.lanStatus;
    r.lanBuffer1 = outcome.lanBuffer1;
    r.lanList2 = outcome.lanList2;

    r.dxeTrace = m.trace;
    const auto &t = r.dxeTrace;

    // Straps and variant.
    for (auto &e : t)
      if (e.kind == sim::TraceKind::MmioRead && e.address == kDxeStrapDw0 && e.width == 4 &&
          !r.dxeStrapRead)
        r.dxeStrapRead = (unsigned)(e.value >> 1) & 1;
    // The model string the driver wrote, else the variant its pruning queries name.
    auto after = producers.SmbiosTable();
    for (auto &e : t) {
      if (e.kind != sim::TraceKind::Call || e.args.size() < 2) continue;
      if (e.name == "Smbios.UpdateString") {
        for (auto &rec : after)
          if (rec.handle == e.args[0] && e.args[1] >= 1 && e.args[1] <= rec.strings.size())
            r.variantDetected = rec.strings[e.args[1] - 1];
        break;
      }
      if (e.name == "SmbiosEdit.GetRecordCopy" && e.args[0] == 41) {
        r.variantDetected = e.args[1] == 1 ? kVariantNames[1] : e.args[1] == 4 ? kVariantNames[0] : "?";
        break;
      }
    }

    // Start-up waits.
    const char *starts[2] = {kStepStartBoardInitDxe, kStepStartSetupItemDxe};
    for (int i = 0; i < 2; i++)
      for (auto &e : Section(t, starts[i]))
        if (e.kind == sim::TraceKind::IoRead && e.address == kPmTimerPort) r.startupWaitTimerReads[i]++;

    // Notifications: created, run, closed.
    std::map<uint64_t, size_t> byFunction, byEvent;
    for (auto &e : t) {
      if (e.kind != sim::TraceKind::Call) continue;
      if ((e.name == "CreateEvent" || e.name == "CreateEventEx") && e.args.size() >= 3 &&
          !byFunction.count(e.args[2])) {
        const void *fn = reinterpret_cast<const void *>((uintptr_t)e.args[2]);
        std::string module = boardDxe.Contains(fn) ? "BoardInitDxe" : setupItemDxe.Contains(fn) ? "SetupItemDxe" : "?";
        byFunction[e.args[2]] = r.notifications.size();
        r.notifications.push_back({FunctionName(fn), module, 0, false});
      } else if (e.name == "Notify" && e.args.size() >= 2 && byFunction.count(e.args[1])) {
        r.notifications[byFunction[e.args[1]]].runs++;
        byEvent[e.args[0]] = byFunction[e.args[1]];
      } else if (e.name == "CloseEvent" && !e.args.empty() && byEvent.count(e.args[0])) {
        r.notifications[byEvent[e.args[0]]].closed = true;
      }
    }

    // SMBIOS.
    r.product1Before = ProductString(b.smbios, 1);
    r.product2Before = ProductString(b.smbios, 2);
    r.product1After = ProductString(after, 1);
    r.product2After = ProductString(after, 2);
    // Deleted records in the order the driver deleted them.
    auto gone = [&](uint16_t handle) -> const SmbiosRecord * {
      for (auto &a : after)
        if (a.handle == handle) return nullptr;
      for (auto &rec : b.smbios)
        if (rec.handle == handle) return &rec;
      return nullptr;
    };
    auto listed = [&](uint16_t handle) {
      for (auto &d : r.smbiosDeleted)
        if (d.handle == handle) return true;
      return false;
    };
    for (auto &e : t)
      if (e.kind == sim::TraceKind::Call && !e.args.empty() &&
          (e.name == "SmbiosEdit.DeleteRecord" || e.name == "Smbios.Remove"))
        if (auto *rec = gone((uint16_t)e.args[0]); rec && !listed(rec->handle))
          r.smbiosDeleted.push_back({rec->type, rec->handle, Label(*rec)});
    for (auto &rec : b.smbios)
      if (gone(rec.handle) && !listed(rec.handle)) r.smbiosDeleted.push_back({rec.type, rec.handle, Label(rec)});
    for (auto &a : after) r.smbiosAfter.push_back({a.type, a.handle, Label(a)});

    r.flagsAfter = producers.FlagsRecord();
    r.setupItems = producers.SetupItems();
    r.setupWrites = variables_.writes - writesBefore;
    if (const sim::Variable *v = variables_.Find(u"Setup", gSetupVariableGuid)) {
      r.setupAfter = v->data;
      r.setupAttributesAfter = v->attributes;
    }

    // What went wrong.
    auto &f = r.failures;
    if (EFI_ERROR(r.boardInitDxeStatus))
      f.push_back("BoardInitDxeEntry returned " + StatusName(r.boardInitDxeStatus, 64) + ": the core unloads the driver");
    if (EFI_ERROR(r.setupItemDxeStatus))
      f.push_back("SetupItemDxeEntry returned " + StatusName(r.setupItemDxeStatus, 64) + ": the core unloads the driver");
    if (core.callbacksIntoUnloadedImages)
      f.push_back(std::to_string(core.callbacksIntoUnloadedImages) + " notifications pointed into an unloaded driver");
    if (unsigned n = core.unexpectedCalls + producers.UnexpectedCalls())
      f.push_back(std::to_string(n) + " calls of services or members the drivers must not use");
    for (size_t i = 0; i < hw.lan.size(); i++)
      if (hw.lan[i]->readsWithoutDecoding)
        f.push_back("a LAN controller's registers were read while its memory decoding was off");
    if (core.badFrees) f.push_back(std::to_string(core.badFrees) + " frees of memory the pool never handed out");
    if (core.OutstandingPool())
      f.push_back(std::to_string(core.OutstandingPool()) + " pool allocations never freed");
    if (m.unmappedAccesses)
      f.push_back("DXE: " + std::to_string(m.unmappedAccesses) + " accesses to addresses no device answers");
    if (!m.interruptsEnabled) f.push_back("interrupts left disabled after the DXE drivers started");
    if (!r.lanProtocolFound) f.push_back("ONBOARD_LAN_MAC_PROTOCOL could not be located");
    for (auto &n : r.notifications)
      if (n.runs > 0 && !n.closed)
        f.push_back(n.function + " ran " + std::to_string(n.runs) + " time(s) without completing (its event stays open)");

    r.dxeRegisters = Changes(t, afterPei, hw, b);
  }
  // A driver that stayed in memory would start the next boot with this boot's state.
  if (LoadedModule::StillLoaded(paths_.boardInitDxe) || LoadedModule::StillLoaded(paths_.setupItemDxe))
    throw RunError("a DXE driver's shared object stayed loaded after the boot; it cannot be started afresh");
  return r;
}

}  // namespace boot
