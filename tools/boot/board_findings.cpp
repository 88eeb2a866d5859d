/*
 * Turns what BoardWatch recorded of a boot into findings, each a sentence with the evidence that
 * bears it out. FindBoardFaults runs one function per kind of fault, and each appends to the same
 * list only when its fault is there. The per-phase functions index the watch's vectors with 0 for
 * PEI and 1 for DXE, so the watch must have replayed the two phases in that order. The later
 * functions look at DXE alone, and the SMBIOS one also marks the open notification events that its
 * findings account for.
 */
#include "tools/boot/board_findings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "board/pci_address.h"
#include "sim/board/dxe_phase.h"

namespace boot {

namespace {

// The start-up wait holds the processor for 364 PM timer ticks: it is over at
// the first reading whose 24-bit distance from the first one lies in
// [364, 2^23 + 363], which bit 23 of (start + 363 - now) tells.
constexpr uint32_t kStartupWaitTicks = 364;
// With start 0 the wait still runs at reading 363, as 363 - 363 = 0 leaves bit 23 clear, and is
// over at 364, as 363 - 364 = -1 sets it. The arithmetic is unsigned and 2^24 divides 2^32, so a
// timer that wraps between the two readings gives the same answer.
constexpr uint32_t kTimerPassed = 1u << 23;

Evidence At(std::string text, const Place &p) { return {std::move(text), p.access, p.origin, p.call}; }
Evidence Plain(std::string text) { return {std::move(text), "", std::nullopt, false}; }
const char *Plural(uint64_t n, const char *many = "s") { return n == 1 ? "" : many; }

std::string MessageText(const sim::SidebandBridge::Message &m) {
  std::string what = m.opcode == SB_OPCODE_LOCK_WRITE ? "lock write" : fmt::format("opcode {}", Hex(m.opcode, 2));
  return fmt::format("{} of {} to port {} +{}", what, Hex(m.data, 8), Hex(m.port, 2), Hex(m.offset, 4));
}

// The first access of a phase's trace to addresses first..last.
std::optional<Place> FirstAccess(const sim::Trace &trace, const std::string &phase, uint64_t first, uint64_t last) {
  for (size_t i = 0; i < trace.size(); i++) {
    const sim::TraceEntry &e = trace[i];
    // Port accesses are skipped because their addresses are port numbers, which must not be
    // matched against a memory range. Both ends of the range count, so callers pass the last
    // address inside it.
    if (!e.IsAccess() || e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite) continue;
    if (e.address < first || e.address > last) continue;
    return PlaceOf(phase, trace, i);
  }
  return std::nullopt;
}

// Memory address of a function's configuration space on bus 0, with 32 KiB per device and 4 KiB
// per function. For 00:1F.1 the offset is 0x1F << 15 = 0xF8000 plus 1 << 12 = 0x1000, so 0xF9000
// above the ECAM base.
uint64_t PciConfig(unsigned device, unsigned function) {
  return PCIE_ECAM_BASE + ((uint64_t)device << 15) + ((uint64_t)function << 12);
}

struct Phase {
  size_t index;
  std::string name;  // "pei", "dxe"
  const sim::Trace *trace;
};

// 1st, 2nd, 3rd, 11th, 21st.
std::string Ordinal(unsigned n) {
  // tens holds the last two digits, so that 11, 12 and 13 take "th" whatever their last digit: 112
  // gives 12 and "112th", while 122 gives 22, then 2, and "122nd".
  const unsigned tens = n % 100, ones = n % 10;
  const char *suffix = tens >= 11 && tens <= 13 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

// The watch copies the bridge's running lists of spells and messages, so the DXE copies still hold
// what PEI did. Each loop therefore takes an item only when the place where it started lies in
// this phase; without that test a PEI time-out would be reported twice.
void SidebandFindings(const BoardWatch &w, const Phase &p, std::vector<BoardFinding> &out) {
  const auto &spells = w.spells[p.index];
  // Messages given up before they started, since the bridge last took one: a
  // bridge busy for another agent takes none, so its count alone would name
  // every such message alike.
  unsigned givenUp = 0, givenUpSince = 0;
  for (size_t s = 0; s < spells.size(); s++) {
    auto start = w.spellStarts.find(s);
    if (start == w.spellStarts.end() || start->second.phase != p.name) continue;
    const sim::SidebandBridge::BusySpell &spell = spells[s];
    if (spell.endedIdle) continue;
    BoardFinding f{"sideband_wait_timed_out", p.name, "", {}};
    std::string reads = Grouped(spell.reads) + " status read" + (spell.reads == 1 ? "" : "s");
    // If the bridge carries a message and the wait follows its start, the wait was for that
    // message. If it carries one but the wait was for a free bridge, a later message was held up.
    // If it carries none, another agent keeps it busy.
    if (spell.carrying && spell.followsStart)
      f.finding = fmt::format("the wait for sideband message {} to complete ended after {} with the bridge still "
                              "busy: the message never completed",
                              spell.carrying->number, reads);
    else if (spell.carrying)
      f.finding = fmt::format("a wait for the sideband bridge to become idle ended after {} with the bridge still "
                              "carrying message {}, which never completed; the next message was not sent",
                              reads, spell.carrying->number);
    else {
      // The count starts over once the bridge has taken a further message. Spells with taken 2, 2
      // and 3 read as the 1st and 2nd given up after message 2, then the 1st after message 3,
      // which keeps the sentences distinct.
      if (givenUpSince != spell.taken) givenUp = 0, givenUpSince = spell.taken;
      givenUp++;
      f.finding = fmt::format("a wait for the sideband bridge to become idle ended after {} with the bridge still "
                              "busy with another agent's work: the message it was to send was never started (the "
                              "{} given up {})",
                              reads, Ordinal(givenUp),
                              spell.taken == 0 ? std::string("before any message started")
                                               : fmt::format("after message {}", spell.taken));
    }
    if (spell.carrying) {
      std::string what = fmt::format("message {}: {}", spell.carrying->number, MessageText(*spell.carrying));
      if (auto m = w.messageStarts.find(spell.carrying->number); m != w.messageStarts.end())
        f.evidence.push_back(At(what + ", started by", m->second));
      else
        f.evidence.push_back(Plain(what));
    }
    if (spell.reads == SB_POLL_LIMIT)
      f.evidence.push_back(Plain(fmt::format("{} status reads, each with the busy bit set: the most one wait makes",
                                             Grouped(spell.reads))));
    f.evidence.push_back(At("the wait's first status read", start->second));
    out.push_back(std::move(f));
  }
  BoardFinding errors{"sideband_error_completion", p.name, "", {}};
  std::vector<unsigned> statuses;
  for (const sim::SidebandBridge::Message &m : w.messages[p.index]) {
    auto start = w.messageStarts.find(m.number);
    // Completion status 0 is success, and a message counts for the phase that started it.
    if (m.completion == 0 || start == w.messageStarts.end() || start->second.phase != p.name) continue;
    statuses.push_back(m.completion);
    errors.evidence.push_back(At(fmt::format("message {}: {}, completion status {}, started by", m.number,
                                             MessageText(m), m.completion),
                                 start->second));
  }
  if (!statuses.empty()) {
    errors.finding = fmt::format("{} sideband message{} completed with an error status ({})", statuses.size(),
                                 Plural(statuses.size()), fmt::join(statuses, ", "));
    out.push_back(std::move(errors));
  }
}

// Devices that do not answer at all.
void SilentDeviceFindings(const BoardWatch &w, const Phase &p, std::vector<BoardFinding> &out) {
  // These counts cover this phase alone, since Replay subtracts the totals at the phase's start. A
  // device silent in both phases is thus reported once for each.
  const BoardWatch::Counts &c = w.counts[p.index];
  auto first = [&](uint64_t from, uint64_t to, std::vector<Evidence> &evidence) {
    if (auto at = FirstAccess(*p.trace, p.name, from, to)) evidence.push_back(At("its first access", *at));
  };
  if (c.bridgeAbsent) {
    BoardFinding f{"sideband_bridge_absent", p.name,
                   fmt::format("the sideband bridge at 00:1F.1 does not answer: {} access{} to its configuration "
                               "registers found no device (reads all ones, vendor ID 0xFFFF); no sideband message "
                               "was sent",
                               Grouped(c.bridgeAbsent), Plural(c.bridgeAbsent, "es")),
                   {}};
    first(PciConfig(0x1F, 1), PciConfig(0x1F, 1) + 0xFFF, f.evidence);
    out.push_back(std::move(f));
  }
  if (c.lpcAbsent) {
    BoardFinding f{"lpc_controller_absent", p.name,
                   fmt::format("the PCH's LPC/eSPI controller at 00:1F.0 does not answer: {} access{} found no "
                               "device (its device ID reads 0xFFFF)",
                               Grouped(c.lpcAbsent), Plural(c.lpcAbsent, "es")),
                   {}};
    first(PciConfig(0x1F, 0), PciConfig(0x1F, 0) + 0xFFF, f.evidence);
    out.push_back(std::move(f));
  }
  if (c.hiddenReads || c.hiddenWrites) {
    BoardFinding f{"gpio_registers_all_ones", p.name,
                   fmt::format("the PCH's private configuration space does not decode: {} read{} answered all ones "
                               "and {} write{} went nowhere",
                               Grouped(c.hiddenReads), Plural(c.hiddenReads), Grouped(c.hiddenWrites),
                               Plural(c.hiddenWrites)),
                   {}};
    first(sim::Pch::PRIVATE_CFG_BASE, sim::Pch::PRIVATE_CFG_BASE + sim::Pch::kPrivateCfgSize - 1, f.evidence);
    out.push_back(std::move(f));
  }
}

// The PEI strap pad, host-owned on a board with the H layout, holds what
// BoardInitPei wrote to it once GetVariantStrap has run.
void StrapPadFinding(const BoardWatch &w, const BootRecord &rec, std::vector<BoardFinding> &out) {
  // There is nothing to judge unless PEI was replayed on a board with the H layout, the PPI was
  // located and the pad is the host's. strapPad[0] is the state PEI left, and it has to be known
  // to exist before it is dereferenced below.
  if (w.strapPad.empty() || !w.strapPad[0] || !rec.pei.ppiLocated || rec.board.Pad(kPeiStrapPad).owner != 0) return;
  const auto &holds = *w.strapPad[0];
  BoardFinding f{"strap_pad_unconfigured", "pei",
                 fmt::format("the PEI strap pad (group {} pad {}) was left unconfigured", Hex(kStrapGroup, 4),
                             kPeiStrapPad),
                 {}};
  bool wroteAny = false;
  const sim::GpioRegRole words[3] = {sim::GpioRegRole::PadDw0, sim::GpioRegRole::PadDw1, sim::GpioRegRole::PadDw2};
  for (unsigned k = 0; k < 3; k++) {
    const uint64_t address = w.board.pch->Address(words[k], kStrapGroup, kPeiStrapPad);
    // The search runs to the end of the trace without stopping, so that last ends as the final
    // write to this word; earlier writes may rightly differ from what the pad holds.
    std::optional<size_t> last;
    for (size_t i = 0; i < rec.pei.trace.size(); i++)
      if (rec.pei.trace[i].kind == sim::TraceKind::MmioWrite && rec.pei.trace[i].address == address) last = i;
    if (!last) continue;
    wroteAny = true;
    const sim::TraceEntry &e = rec.pei.trace[*last];
    // The watch cleared the input state from DW0 before storing it, so it is cleared from the
    // written value as well; otherwise a write with that state set would look lost.
    uint32_t wrote = (uint32_t)e.value & (k == 0 ? ~sim::Pch::PAD_DW0_RX_STATE : ~0u);
    if (wrote == holds[k]) continue;
    Place at = PlaceOf("pei", rec.pei.trace, *last);
    f.evidence.push_back(At(fmt::format("DW{} holds {} where BoardInitPei last wrote {}", k, Hex(holds[k], 8),
                                        Hex(wrote, 8)),
                            at));
    // A lock explains the loss only if the guarded write is this very trace entry and some of its
    // bits were in fact ignored.
    for (const BoardWatch::LockedWrite &lw : w.lockedWrites)
      if (lw.at.phase == "pei" && lw.at.entry == *last && lw.write.ignored)
        f.evidence.push_back(Plain(fmt::format("that write was made while a lock guarding it was set ({}): its "
                                               "change of bits {} did not take effect",
                                               w.locks[lw.lock].before.name, Hex(lw.write.ignored, 8))));
    if (w.counts[0].hiddenWrites)
      f.evidence.push_back(Plain("that write went nowhere: the private configuration space does not decode"));
  }
  if (!wroteAny) {
    f.evidence.push_back(
        Plain("BoardInitPei wrote none of its configuration words, though the pad is the host's (owner 0)"));
    if (w.counts[0].hiddenReads)
      f.evidence.push_back(Plain(fmt::format("the private configuration space does not decode: {} read{} answered all "
                                             "ones",
                                             Grouped(w.counts[0].hiddenReads), Plural(w.counts[0].hiddenReads))));
  }
  // No evidence means that each word written is the word the pad holds, so the finding is dropped.
  if (!f.evidence.empty()) out.push_back(std::move(f));
}

// Judges each driver's wait from its own section of the DXE trace, since both poll the same port
// and their reads would otherwise run together.
void StartupWaitFindings(const BoardWatch &w, const BootRecord &rec, std::vector<BoardFinding> &out) {
  const char *steps[2] = {kStepStartBoardInitDxe, kStepStartSetupItemDxe};
  const char *drivers[2] = {"BoardInitDxe", "SetupItemDxe"};
  for (int d = 0; d < 2; d++) {
    std::vector<sim::TraceEntry> reads = rec.dxe.trace.Section(steps[d]).Accesses(
        sim::TraceKind::IoRead, sim::PmTimer::kPort, sim::PmTimer::kPort);
    if (reads.empty()) continue;
    // last needs no mask here, because bit 23 of a difference depends on nothing above bit 23, and
    // the printed distance is masked later.
    const uint32_t first = (uint32_t)reads.front().value & sim::PmTimer::kMask, last = (uint32_t)reads.back().value;
    // An entry can stand for several identical reads, so the counts are added up rather than the
    // entries: two entries with counts 1 and 999 make 1,000 reads.
    uint64_t count = 0;
    for (auto &e : reads) count += e.count;
    // A wait that reached its ticks is no finding. First 1000 and last 1364 give 1363 - 1364 = -1
    // with bit 23 set, so it passed; a last reading of 1363 gives 0, and the wait is reported.
    if (count > 1 && ((first + kStartupWaitTicks - 1 - last) & kTimerPassed)) continue;
    BoardFinding f{"startup_wait_at_bound", "dxe",
                   fmt::format("{}'s start-up wait ended at its bound after {} PM timer reads: the timer never "
                               "reached the {} ticks the wait is for",
                               drivers[d], Grouped(count), kStartupWaitTicks),
                   {Plain(fmt::format("the first read gave {}, the last {}: {} ticks in {} reads",
                                      Hex(reads.front().value, 8), Hex(reads.back().value, 8),
                                      (last - first) & sim::PmTimer::kMask, Grouped(count)))}};
    if (w.board.pmTimer.absent)
      f.evidence.push_back(Plain("the PM timer at port 0x1808 is absent: every read answers all ones"));
    else if (w.board.pmTimer.advancePerRead == 0)
      f.evidence.push_back(Plain("the PM timer at port 0x1808 is stuck: it does not advance"));
    out.push_back(std::move(f));
  }
}

void LanFindings(const BoardWatch &w, const BootRecord &rec, const BootReport &report, std::vector<BoardFinding> &out) {
  const Board &b = rec.board;
  struct Slot {
    const char *name;
    const std::optional<LanController> &c;
    std::string address;
    const std::vector<std::string> &macs;
  };
  // Only fitted controllers get a slot, in the order first, second. Slot c is matched with
  // lanAllOnes[c], so SimBoard::lan has to list them in this order too.
  std::vector<Slot> slots;
  if (b.lan1) slots.push_back({"first", b.lan1, FormatPciAddress16(b.lan1Address), report.dxe.lan.first});
  if (b.lan2) slots.push_back({"second", b.lan2, FormatPciAddress16(PciAddress16(b.lan2Bus, 0, 0)), report.dxe.lan.second});
  const size_t dxe = 1;
  if (w.counts.size() <= dxe) return;
  for (size_t c = 0; c < slots.size() && c < w.counts[dxe].lanAllOnes.size(); c++) {
    unsigned n = w.counts[dxe].lanAllOnes[c];
    if (!n) continue;
    BoardFinding f{"lan_registers_all_ones", "dxe",
                   fmt::format("the {} LAN controller ({}) answered {} register read{} with all ones, as a "
                               "controller held in reset or powered down does",
                               slots[c].name, slots[c].address, n, Plural(n)),
                   {Plain(fmt::format("device 8086:{} with BAR0 {}: its configuration space answers, its register "
                                      "window does not",
                                      Hex(slots[c].c->deviceId, 4).substr(2), Hex(slots[c].c->bar0, 8)))}};
    for (const std::string &mac : slots[c].macs)
      if (mac == "FF:FF:FF:FF:FF:FF")
        f.evidence.push_back(Plain("ONBOARD_LAN_MAC_PROTOCOL handed out " + mac + " for it"));
    out.push_back(std::move(f));
  }
}

// Ties each look-up the SMBIOS table could not answer to its call in the DXE trace, then to the
// notification running at the time. Misses are matched in their recorded order, so that two equal
// ones find two different calls.
void SmbiosFindings(const BootRecord &rec, const BootReport &report, std::vector<BoardFinding> &out,
                    std::set<size_t> &explained) {
  const sim::Trace &t = rec.dxe.trace;
  size_t searchFrom = 0;
  for (const sim::SmbiosTable::Miss &m : rec.dxe.smbiosMisses) {
    const bool getNext = std::string(m.service) == "Smbios.GetNext";
    // The call the miss answered, and the notification running it.
    std::optional<size_t> call;
    uint64_t running = 0;
    // Starts at 0 rather than at searchFrom, because the Notify entries passed on the way tell
    // which notification is running; calls before searchFrom are not matched again.
    for (size_t i = 0; i < t.size(); i++) {
      const sim::TraceEntry &e = t[i];
      if (e.kind != sim::TraceKind::Call) continue;
      if (e.name == "Notify" && e.args.size() >= 2) running = e.args[1];
      if (i < searchFrom || e.name != m.service || e.args.size() < 2) continue;
      // GetNext carries the type as its second argument; the other service takes the type first
      // and the instance second.
      bool same = getNext ? e.args[1] == m.type : e.args[0] == m.type && e.args[1] == m.instance;
      // A call with the same arguments that succeeded is not the miss, so the search goes on to
      // one that returned an error.
      if (same && e.result && EFI_ERROR(*e.result)) {
        call = i;
        break;
      }
    }
    if (!call) continue;
    searchFrom = *call + 1;
    auto fn = rec.dxe.functions.find(running);
    std::string who = fn != rec.dxe.functions.end() ? fn->second.first : "a driver";
    BoardFinding f{"smbios_record_missing", "dxe", "", {}};
    if (getNext)
      f.finding = fmt::format("the SMBIOS table has no type {} record: {} found none to look at", m.type, who);
    else
      f.finding = fmt::format("the SMBIOS table has no type {} record number {} (it holds {}): {} found none", m.type,
                              m.instance, m.ofType, who);
    // The call by its first two arguments (type and handle or instance); the rest are pointers,
    // which name nothing the same way in two boots.
    Place at = PlaceOf("dxe", t, *call);
    at.access = fmt::format("call {}({}, {}, ...)", m.service, Hex(t[*call].args[0]), Hex(t[*call].args[1]));
    f.evidence.push_back(At(fmt::format("{} answered {}", m.service, StatusName(*t[*call].result, 64)), at));
    // An open event this look-up accounts for: the notification's last run ended at it.
    for (size_t n = 0; n < report.dxe.notifications.size(); n++) {
      const NotificationState &s = report.dxe.notifications[n];
      if (fn == rec.dxe.functions.end() || s.function != fn->second.first || s.closed || s.runs == 0) continue;
      bool lastRun = true;
      // A later Notify of the same function means that it ran again after this miss, so the miss
      // does not explain why the event is still open.
      for (size_t i = *call + 1; i < t.size(); i++)
        if (t[i].kind == sim::TraceKind::Call && t[i].name == "Notify" && t[i].args.size() >= 2 && t[i].args[1] == running)
          lastRun = false;
      if (!lastRun) continue;
      f.evidence.push_back(Plain(fmt::format("so {} returned without closing its event, which stays open", s.function)));
      explained.insert(n);
    }
    out.push_back(std::move(f));
  }
}

}  // namespace

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1234 that is i = 1 with three left, giving 1,234. The test on i keeps 123 from starting
    // with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::vector<BoardFinding> FindBoardFaults(const BoardWatch &w, const BootRecord &rec, const BootReport &report,
                                          std::set<size_t> &explained) {
  std::vector<BoardFinding> out;
  std::vector<Phase> phases = {{0, "pei", &rec.pei.trace}, {1, "dxe", &rec.dxe.trace}};
  for (const Phase &p : phases) {
    // A phase the watch did not replay has no element in its vectors, so indexing with it would
    // run past their end.
    if (p.index >= w.phases.size()) continue;
    SilentDeviceFindings(w, p, out);
    SidebandFindings(w, p, out);
    if (p.index == 0) StrapPadFinding(w, rec, out);
  }
  StartupWaitFindings(w, rec, out);
  LanFindings(w, rec, report, out);
  SmbiosFindings(rec, report, out, explained);
  return out;
}

}  // namespace boot
