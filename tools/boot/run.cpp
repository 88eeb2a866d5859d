#include "tools/boot/run.h"

#include <algorithm>
#include <set>

#include "board/pci_address.h"
#include "board/setup_config.h"
#include "gpio/sideband.h"
#include "sim/board/dxe_phase.h"
#include "sim/board/sim_board.h"
#include "tools/boot/board_findings.h"
#include "tools/boot/board_watch.h"

namespace boot {

namespace {

// The Setup bytes the modules use, shown before and after.
struct SetupByteUse {
  size_t offset;
  const char *use;
};
constexpr SetupByteUse kSetupBytes[] = {{SETUP_SUPER_IO_OPTION, "Super I/O option (PEI)"},
                                        {SETUP_SWAP_OPTION_A, "exchanged 1<->2"},
                                        {SETUP_SWAP_OPTION_B, "exchanged 1<->2"},
                                        {SETUP_ROOT_PORT_DEVICE_OPTION, "cleared when a device sits behind 00:1C.6"}};

// The Super I/O's ports carry its own registers, which the report lists by number.
bool IsSuperIoPort(uint64_t port) { return port == sim::SuperIo::kIndexPort || port == sim::SuperIo::kDataPort; }

// Every register written in a phase, in the order of first writes, with its
// value before the phase (before) and after it (after).
template <typename Before, typename After>
std::vector<RegisterChange> Changes(const std::vector<sim::TraceEntry> &trace, Before before, After after,
                                    const Board &board) {
  std::vector<RegisterChange> out;
  for (auto &e : trace) {
    if (!e.IsWrite()) continue;
    if (e.kind == sim::TraceKind::IoWrite && IsSuperIoPort(e.address)) continue;
    auto c = std::find_if(out.begin(), out.end(), [&](const RegisterChange &x) {
      return x.kind == e.kind && x.address == e.address && x.width == e.width;
    });
    if (c == out.end()) {
      out.push_back({e.kind, e.address, e.width, 0, 0, 0, RegisterName(e.kind, e.address),
                     RegisterMeaning(e.kind, e.address, board)});
      c = out.end() - 1;
    }
    c->writes++;
  }
  for (auto &c : out) {
    c.before = before(c.kind, c.address, c.width);
    c.after = after(c.kind, c.address, c.width);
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

// A LAN list as the consumer sees it: Count, then entries of 6 bytes.
std::vector<std::string> LanEntries(const std::vector<uint8_t> &list, size_t at) {
  std::vector<std::string> out;
  if (list.size() <= at) return out;
  unsigned count = list[at];
  for (unsigned k = 0; k < count && at + 1 + 6 * (k + 1) <= list.size(); k++)
    out.push_back(FormatMac(&list[at + 1 + 6 * k]));
  return out;
}

SetupReport SetupOf(const Board &b, const BootRecord &rec) {
  SetupReport s;
  const auto &before = b.setup;
  const auto &after = rec.setupAfter;
  s.presentBefore = before.has_value();
  s.presentAfter = after.has_value();
  if (before) s.sizeBefore = before->data.size(), s.attributesBefore = before->attributes;
  if (after) s.sizeAfter = after->data.size(), s.attributesAfter = after->attributes;
  auto at = [](const std::vector<uint8_t> *v, size_t i) -> std::optional<uint8_t> {
    if (!v || i >= v->size()) return std::nullopt;
    return (*v)[i];
  };
  const std::vector<uint8_t> *a = before ? &before->data : nullptr, *z = after ? &after->data : nullptr;
  for (auto &k : kSetupBytes) s.bytes.push_back({k.offset, k.use, at(a, k.offset), at(z, k.offset)});
  if (a && z) {
    for (size_t i = 0; i < std::max(a->size(), z->size()); i++) {
      bool known = std::any_of(std::begin(kSetupBytes), std::end(kSetupBytes),
                               [&](const SetupByteUse &k) { return k.offset == i; });
      if (!known && at(a, i) != at(z, i)) s.otherChanged.push_back(i);
    }
  }
  s.writes = rec.setupWrites;
  return s;
}

// The module whose code made an entry, "" for none.
std::string ModuleUnder(const sim::Trace &t, const std::vector<int> &under, size_t entry) {
  return entry < under.size() && under[entry] >= 0 ? t.codeCalls[under[entry]].module : "";
}

// Each module's code time in a phase: every call's time less that of the
// calls directly under it, which count for their own module.
std::vector<ModuleTime> ModuleTimes(const sim::Trace &t) {
  std::vector<ModuleTime> out;
  std::vector<uint64_t> self;
  std::vector<size_t> open;  // calls under way, by depth
  for (size_t c = 0; c < t.codeCalls.size(); c++) {
    const sim::CodeCall &call = t.codeCalls[c];
    self.push_back(call.tEnd - call.t);
    open.resize(call.depth);
    if (call.depth > 0 && open.size() == call.depth) self[open.back()] -= call.tEnd - call.t;
    open.push_back(c);
  }
  for (size_t c = 0; c < t.codeCalls.size(); c++) {
    auto m = std::find_if(out.begin(), out.end(), [&](auto &x) { return x.module == t.codeCalls[c].module; });
    if (m == out.end()) m = out.insert(out.end(), ModuleTime{t.codeCalls[c].module, 0, 0});
    m->calls++;
    m->ns += self[c];
  }
  return out;
}

PeiReport PeiOf(const BootRecord &rec, SimBoard &initial, BoardWatch &watch, std::vector<std::string> &f) {
  SimBoard &afterPei = watch.board;
  const Board &b = rec.board;
  const PeiResult &pei = rec.pei;
  PeiReport p;
  p.entryStatus = pei.entryStatus;
  for (auto &[reg, before] : b.superIo) {
    auto it = pei.superIoAfter.find(reg);
    p.superIo.push_back({reg, before, it == pei.superIoAfter.end() ? before : it->second});
  }
  p.ppiLocated = pei.ppiLocated;
  p.boardValueStatus = pei.boardValueStatus;
  p.boardValue = pei.boardValue;
  p.boardFlag = pei.boardFlag;
  p.variantStrap = pei.variantStrap;
  p.registers = Changes(
      pei.trace, [&](auto k, auto a, auto w) { return initial.Peek(k, a, w); },
      [&](auto k, auto a, auto w) { return afterPei.Peek(k, a, w); }, b);
  const sim::GpioRegRole locks[2] = {sim::GpioRegRole::CfgLock, sim::GpioRegRole::OutputLock};
  for (int i = 0; i < 2; i++) {
    uint64_t at = initial.pch->Address(locks[i], kStrapGroup, 0);
    p.locksBefore[i] = (uint32_t)initial.Peek(sim::TraceKind::MmioRead, at, 4);
    p.locksAfter[i] = (uint32_t)afterPei.Peek(sim::TraceKind::MmioRead, at, 4);
  }
  // The board after PEI has seen the PEI phase's every access, the bridge's starts included.
  p.sidebandMessages = afterPei.pch->bridge.starts;
  std::vector<int> under = pei.trace.InnermostCodeCalls();
  for (const SidebandWait &w : SidebandWaits(pei.trace)) {
    p.sidebandStatusReads += w.reads;
    p.sidebandTimeouts += w.timedOut;
    p.waits.push_back({"sideband", ModuleUnder(pei.trace, under, w.first), {w.t, w.tEnd}, w.reads, w.timedOut});
  }
  p.time = {pei.trace.tBegin, pei.trace.tEnd};
  p.modules = ModuleTimes(pei.trace);
  p.guidHobs = pei.guidHobs;
  p.trace = pei.trace;

  f.insert(f.end(), pei.errors.begin(), pei.errors.end());
  if (pei.entryStatus & 0x80000000u) f.push_back("BoardInitPeiEntry returned " + StatusName(pei.entryStatus, 32));
  if (!pei.ppiLocated) f.push_back("BOARD_INFO_PPI could not be located");
  else if (pei.boardValueStatus != 0)
    f.push_back("GetBoardValue returned " + StatusName(pei.boardValueStatus, 32));
  if (pei.unexpectedCalls)
    f.push_back("PEI: " + std::to_string(pei.unexpectedCalls) + " calls of PEI services the module must not use");
  if (pei.unmappedAccesses)
    f.push_back("PEI: " + std::to_string(pei.unmappedAccesses) + " accesses to addresses no device answers");
  return p;
}

// The model string the driver wrote; else, once it turned to the SMBIOS edit
// protocol to prune records, the variant its strap reading names.
std::string VariantActedOn(const sim::Trace &t, const std::vector<SmbiosRecord> &after,
                           std::optional<unsigned> strapRead) {
  for (auto &e : t) {
    if (e.kind != sim::TraceKind::Call) continue;
    if (e.name == "Smbios.UpdateString" && e.args.size() >= 2) {
      for (auto &rec : after)
        if (rec.handle == e.args[0] && e.args[1] >= 1 && e.args[1] <= rec.strings.size())
          return rec.strings[e.args[1] - 1];
      return "";
    }
    if (e.name.rfind("SmbiosEdit.", 0) == 0) return strapRead ? kVariantNames[*strapRead & 1] : "?";
  }
  return "";
}

std::vector<NotificationState> Notifications(const DxeRecord &dxe) {
  std::vector<NotificationState> out;
  std::map<uint64_t, size_t> byFunction, byEvent;
  for (auto &e : dxe.trace) {
    if (e.kind != sim::TraceKind::Call) continue;
    if ((e.name == "CreateEvent" || e.name == "CreateEventEx") && e.args.size() >= 3 &&
        !byFunction.count(e.args[2])) {
      auto known = dxe.functions.find(e.args[2]);
      auto [name, module] = known != dxe.functions.end() ? known->second
                                                         : std::pair{Hex(e.args[2]), std::string("?")};
      byFunction[e.args[2]] = out.size();
      auto defined = dxe.functionDefinitions.find(e.args[2]);
      out.push_back({name, module, 0, false, 0,
                     defined != dxe.functionDefinitions.end() ? std::optional(defined->second) : std::nullopt});
    } else if (e.name == "Notify" && e.args.size() >= 2 && byFunction.count(e.args[1])) {
      out[byFunction[e.args[1]]].runs++;
      byEvent[e.args[0]] = byFunction[e.args[1]];
    } else if (e.name == "CloseEvent" && !e.args.empty() && byEvent.count(e.args[0])) {
      out[byEvent[e.args[0]]].closed = true;
    }
  }
  for (auto &c : dxe.trace.codeCalls)
    if (auto it = byFunction.find(c.function); it != byFunction.end()) out[it->second].ns += c.tEnd - c.t;
  return out;
}

// Each driver's start-up wait: the PM timer reads of its start, from the
// first read to the end of the last; none where the wait was skipped.
std::vector<WaitTime> StartupWaits(const sim::Trace &t) {
  std::vector<WaitTime> out;
  std::vector<int> under = t.InnermostCodeCalls();
  for (const char *step : {kStepStartBoardInitDxe, kStepStartSetupItemDxe}) {
    size_t i = t.FirstIndex([&](const sim::TraceEntry &e) { return e.IsStep() && e.name == step; });
    std::optional<WaitTime> wait;
    for (i++; i < t.size() && !t[i].IsStep(); i++) {
      if (t[i].kind != sim::TraceKind::IoRead || t[i].address != sim::PmTimer::kPort) continue;
      if (!wait) wait = WaitTime{"startup", ModuleUnder(t, under, i), {t[i].t, t[i].tEnd}, 0, std::nullopt};
      wait->time.end = t[i].tEnd;
      wait->reads += t[i].count;
    }
    if (wait) out.push_back(*wait);
  }
  return out;
}

DxeReport DxeOf(const BootRecord &rec, SimBoard &afterPei, std::vector<std::string> &f) {
  const Board &b = rec.board;
  const DxeRecord &dxe = rec.dxe;
  const auto &t = dxe.trace;
  DxeReport d;
  d.boardInitDxeStatus = dxe.outcome.boardInitDxeStatus;
  d.setupItemDxeStatus = dxe.outcome.setupItemDxeStatus;
  const char *starts[2] = {kStepStartBoardInitDxe, kStepStartSetupItemDxe};
  for (int i = 0; i < 2; i++)
    d.startupWaitTimerReads[i] = (unsigned)t.Section(starts[i]).Count(sim::TraceKind::IoRead, sim::PmTimer::kPort);
  d.notifications = Notifications(dxe);
  d.time = {t.tBegin, t.tEnd};
  d.modules = ModuleTimes(t);
  d.waits = StartupWaits(t);

  const auto &after = dxe.smbiosAfter;
  d.product1Before = ProductString(b.smbios, 1);
  d.product2Before = ProductString(b.smbios, 2);
  d.product1After = ProductString(after, 1);
  d.product2After = ProductString(after, 2);
  for (auto &r : dxe.smbiosDeleted) d.smbiosDeleted.push_back({r.type, r.handle, Label(r)});
  for (auto &a : after) d.smbiosAfter.push_back({a.type, a.handle, Label(a)});

  d.lan.found = dxe.outcome.lanProtocolFound;
  d.lan.status = dxe.outcome.lanStatus;
  d.lan.buffer1 = dxe.outcome.lanBuffer1;
  d.lan.list2 = dxe.outcome.lanList2;
  if (d.lan.found) {
    d.lan.first = LanEntries(d.lan.buffer1, 3);
    d.lan.second = LanEntries(d.lan.list2, 0);
  }
  d.setup = SetupOf(b, rec);
  d.flagsBefore = b.producers.platformFlags ? b.platformFlags : std::nullopt;
  d.flagsAfter = dxe.flagsAfter;
  d.setupItems = dxe.setupItems;
  d.registers = Changes(
      t, [&](auto k, auto a, auto w) { return afterPei.Peek(k, a, w); },
      [&](auto k, auto a, auto w) {
        auto it = dxe.registersAfter.find({k, a, w});
        return it == dxe.registersAfter.end() ? 0 : it->second;
      },
      b);
  d.trace = t;

  f.insert(f.end(), dxe.errors.begin(), dxe.errors.end());
  if (EFI_ERROR(d.boardInitDxeStatus))
    f.push_back("BoardInitDxeEntry returned " + StatusName(d.boardInitDxeStatus, 64) + ": the core unloads the driver");
  if (EFI_ERROR(d.setupItemDxeStatus))
    f.push_back("SetupItemDxeEntry returned " + StatusName(d.setupItemDxeStatus, 64) + ": the core unloads the driver");
  // A boot leaves no pool, and interrupts on; the drivers' events are judged by their notifications below.
  for (std::string &finding : sim::DxeHealthFindings(dxe.health, {.pool = 0, .interruptsEnabled = true}))
    f.push_back(std::move(finding));
  if (!d.lan.found) f.push_back("ONBOARD_LAN_MAC_PROTOCOL could not be located");
  return d;
}

}  // namespace

BootRunner::BootRunner(const Board &board, BootBackend &backend)
    : board_(board), backend_(backend), variables_(BoardVariables(board)) {}

RunRecord BootRunner::Run() {
  RunRecord run{board_, {}, backend_.Describe(), backend_.RunsFromFlash()};
  for (unsigned i = 1; i <= board_.boots; i++) run.boots.push_back(RunOne(i));
  return run;
}

BootRecord BootRunner::RunOne(unsigned index) {
  BootRecord r;
  r.index = index;
  r.board = board_;
  if (const sim::Variable *v = variables_.Find(u"Setup", gSetupVariableGuid))
    r.board.setup = Board::Setup{v->attributes, v->data};
  else
    r.board.setup.reset();
  r.pei = backend_.RunPei(r.board);
  if (afterPei) afterPei(r.pei);
  unsigned writesBefore = variables_.writes;
  r.dxe = backend_.RunDxe(r.board, r.pei, variables_);
  r.setupWrites = variables_.writes - writesBefore;
  if (const sim::Variable *v = variables_.Find(u"Setup", gSetupVariableGuid)) r.setupAfter = *v;
  return r;
}

BootReport Analyse(const BootRecord &rec) {
  BootReport r;
  r.index = rec.index;
  const Board &b = rec.board;
  // The board before the boot, and the board the phases are replayed on, for
  // before/after values and for what the devices say of each access.
  SimBoard initial(b);
  BoardWatch watch(b);
  std::vector<std::string> replay;
  watch.Replay("pei", rec.pei.trace, replay);
  SimBoard &afterPei = watch.board;
  r.peiLocks = watch.histories.front();

  r.pei = PeiOf(rec, initial, watch, r.failures);
  r.failures.insert(r.failures.end(), rec.dxe.replayFailures.begin(), rec.dxe.replayFailures.end());
  r.straps.peiPadLevel = b.Pad(kPeiStrapPad).input;
  r.straps.dxePadLevel = b.Pad(kDxeStrapPad).input;
  if (rec.pei.ppiLocated) r.straps.peiStrapAnswer = rec.pei.variantStrap;
  const uint64_t dxeStrapDw0 = afterPei.pch->Address(sim::GpioRegRole::PadDw0, kStrapGroup, kDxeStrapPad);
  for (auto &e : rec.dxe.trace)
    if (e.kind == sim::TraceKind::MmioRead && e.address == dxeStrapDw0 && e.width == 4) {
      r.straps.dxeStrapRead = (e.value & sim::Pch::PAD_DW0_RX_STATE) ? 1 : 0;
      break;
    }
  r.straps.variant = VariantActedOn(rec.dxe.trace, rec.dxe.smbiosAfter, r.straps.dxeStrapRead);
  r.dxe = DxeOf(rec, afterPei, r.failures);

  // The DXE phase on the same board, once its before-values are read.
  std::vector<std::string> dxeReplay;
  watch.Replay("dxe", rec.dxe.trace, dxeReplay);
  if (!dxeReplay.empty())
    r.failures.push_back("the DXE phase's accesses, made again on the board PEI left, read otherwise than in the "
                         "phase: the lock audit, the board findings and the timeline's lock counters may be "
                         "wrong: " + dxeReplay.front());
  r.dxeLocks = watch.histories.back();
  r.locks = AuditLocks(watch, b);
  std::set<size_t> explained;
  r.boardFindings = FindBoardFaults(watch, rec, r, explained);
  // An event left open that no board finding accounts for is the driver's fault.
  for (size_t i = 0; i < r.dxe.notifications.size(); i++) {
    const NotificationState &n = r.dxe.notifications[i];
    if (n.runs > 0 && !n.closed && !explained.count(i))
      r.failures.push_back(n.function + " ran " + std::to_string(n.runs) +
                           " time(s) without completing (its event stays open)");
  }
  return r;
}

RunReport Analyse(const RunRecord &run) {
  RunReport r{run.board, {}};
  r.ran = run.ran;
  for (auto &b : run.boots) {
    r.boots.push_back(Analyse(b));
    if (run.fromFlash) r.boots.back().pei.flashWritesDropped = b.pei.flashWritesDropped;
  }
  return r;
}

}  // namespace boot
