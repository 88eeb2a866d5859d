/*
 * Replays the traces of a boot on a simulated board and notes, entry by entry, what its devices
 * report. The constructor takes down the locks as they stand before the boot and hooks the
 * devices' guarded-write callbacks, which queue into pending_. Replay then compares the devices'
 * state at each entry with what it last saw and puts the difference down to that entry. It is to
 * be called once per phase in boot order, as the board's state carries over and each call adds one
 * element to the per-phase vectors.
 */
#include "tools/boot/board_watch.h"

#include "sim/board/dxe_phase.h"

namespace boot {

Place PlaceOf(const std::string &phase, const sim::Trace &trace, size_t i) {
  // One access of a repeated entry: a host build folds repeats an image makes from two places.
  sim::TraceEntry one = trace[i];
  one.count = 1;
  const sim::Origin *origin = trace.OriginOf(one);
  std::string access = one.ToString();
  if (one.origin == sim::Machine::kDebuggerOrigin) access += " (the debugger's)";
  return Place{phase, i, access, origin ? std::optional<sim::Origin>(*origin) : std::nullopt,
               one.kind == sim::TraceKind::Call};
}

BoardWatch::BoardWatch(const Board &b) : board(b) {
  for (sim::LockRegister &l : CurrentLocks()) locks.push_back({l, {}, false});
  // The callbacks hold this watch's address, which is why the class cannot be copied and why the
  // destructor takes them off again.
  auto observe = [this](const sim::LockedWrite &w) { pending_.push_back(w); };
  board.pch->onLockedWrite = observe;
  board.superIo.onLockedWrite = observe;
}

BoardWatch::~BoardWatch() {
  board.pch->onLockedWrite = nullptr;
  board.superIo.onLockedWrite = nullptr;
}

std::vector<sim::LockRegister> BoardWatch::CurrentLocks() const {
  std::vector<sim::LockRegister> out = board.pch->Locks();
  // The Super I/O's lock goes last, so that an index below the PCH's lock count means the same
  // register in locks and in LockHistory.
  out.push_back(board.superIo.Lock());
  return out;
}

BoardWatch::Counts BoardWatch::CountsNow() const {
  Counts c;
  c.bridgeAbsent = board.pch->bridge.accessesWhileAbsent;
  c.lpcAbsent = board.pch->lpc.accessesWhileAbsent;
  c.hiddenReads = board.pch->hiddenReads;
  c.hiddenWrites = board.pch->hiddenWrites;
  for (const sim::EthernetController *lan : board.lan) c.lanAllOnes.push_back(lan->allOnesReads);
  return c;
}

std::optional<size_t> BoardWatch::LockAt(const sim::TraceEntry &e) const {
  if (!e.IsAccess()) return std::nullopt;
  const bool io = e.kind == sim::TraceKind::IoRead || e.kind == sim::TraceKind::IoWrite;
  for (size_t k = 0; k < locks.size(); k++) {
    const sim::LockRegister &l = locks[k].before;
    // Port numbers and memory addresses are separate spaces, so a lock is matched only by an
    // access of its own kind.
    if (io != (l.space == sim::TraceKind::IoRead)) continue;
    // The Super I/O's lock answers at both of its ports: keys at one, registers at the other.
    bool superIo = io && l.address == sim::SuperIo::kIndexPort;
    if (e.address == l.address || (superIo && e.address == sim::SuperIo::kDataPort)) return k;
  }
  return std::nullopt;
}

void BoardWatch::Replay(const std::string &phase, const sim::Trace &trace, std::vector<std::string> &failures) {
  phases.push_back(phase);
  // The devices keep running totals, so the phase's share is the end minus this start.
  const Counts start = CountsNow();
  std::vector<uint32_t> values;
  for (const sim::LockRegister &l : CurrentLocks()) values.push_back(l.value);
  sim::SidebandBridge &bridge = board.pch->bridge;
  LockHistory history;
  history.registers = board.pch->Locks();
  for (const sim::LockRegister &l : history.registers) history.before.push_back(l.value);
  history.touched.assign(history.registers.size(), false);
  history.busyBefore = bridge.busy();
  bool busy = history.busyBefore;
  const size_t pchLocks = history.registers.size();  // the first of `locks`, in the same order
  unsigned taken = bridge.Taken();
  size_t spellsSeen = bridge.busySpells.size(), completed = bridge.messages.size();
  // Guarded writes queued since the last replay are not this phase's.
  pending_.clear();

  auto place = [&](size_t i) { return PlaceOf(phase, trace, i); };
  auto lockByAddress = [&](uint64_t address, bool io = false) -> std::optional<size_t> {
    for (size_t k = 0; k < locks.size(); k++)
      if ((locks[k].before.space == sim::TraceKind::IoRead) == io && locks[k].before.address == address) return k;
    return std::nullopt;
  };
  auto message = [&](unsigned number) -> std::optional<sim::SidebandBridge::Message> {
    if (auto m = bridge.InFlight(); m && m->number == number) return m;
    for (auto it = bridge.messages.rbegin(); it != bridge.messages.rend(); ++it)
      if (it->number == number) return *it;
    return std::nullopt;
  };

  auto touch = [&](size_t k, bool byRead) {
    locks[k].touched = true;
    if (k < pchLocks && byRead) history.touched[k] = true;
  };
  boot::Replay(board, trace, failures, [&](size_t i) {
    if (auto k = LockAt(trace[i])) touch(*k, trace[i].IsRead());
    // The bridge may have taken more than one message since the last entry, so each new number
    // gets this place.
    for (unsigned n = taken + 1; n <= bridge.Taken(); n++) {
      messageStarts[n] = place(i);
      auto m = message(n);
      // The lock a message reaches is found by its address in the private window: port 0x12 with
      // offset 0x34 becomes the base with 0x120034 set. An offset above 0xFFFF would run into the
      // port's bits and could match the wrong register, so it is passed over.
      if (m && m->offset <= 0xFFFF)
        if (auto k = lockByAddress(sim::Pch::PRIVATE_CFG_BASE | (uint64_t)m->port << 16 | m->offset)) touch(*k, true);
    }
    taken = bridge.Taken();
    for (size_t s = spellsSeen; s < bridge.busySpells.size(); s++) spellStarts[s] = place(i);
    spellsSeen = bridge.busySpells.size();

    // Writes a lock guarded: one record for the same write repeated with the same outcome.
    for (const sim::LockedWrite &w : pending_) {
      std::optional<size_t> k = lockByAddress(w.lock, w.kind == sim::TraceKind::IoWrite);
      if (!k) continue;
      locks[*k].touched = true;
      if (!lockedWrites.empty()) {
        LockedWrite &last = lockedWrites.back();
        const sim::LockedWrite &l = last.write;
        // Only the most recent record is compared, and only within this entry, so a count above 1
        // stands for unbroken repeats.
        if (last.at.phase == phase && last.at.entry == i && last.lock == *k && l.address == w.address &&
            l.before == w.before && l.written == w.written && l.after == w.after && l.ignored == w.ignored) {
          last.count++;
          continue;
        }
      }
      lockedWrites.push_back({*k, w, 1, place(i)});
    }
    pending_.clear();

    // Lock changes, each put down to the message that made it where one completed.
    std::vector<sim::LockRegister> now = CurrentLocks();
    // If a message completed during this entry, the lock changes are put down to it. The entry
    // that saw it complete may be a mere status read, so by then names the entry that started the
    // message.
    std::optional<sim::SidebandBridge::Message> done;
    if (bridge.messages.size() > completed) done = bridge.messages.back();
    completed = bridge.messages.size();
    for (size_t k = 0; k < now.size() && k < values.size(); k++) {
      if (now[k].value == values[k]) continue;
      LockChange c{k, values[k], now[k].value, place(i), std::nullopt};
      if (done) {
        c.message = done;
        if (auto s = messageStarts.find(done->number); s != messageStarts.end()) c.by = s->second;
      }
      locks[k].touched = true;
      lockChanges.push_back(c);
      values[k] = now[k].value;
      // The history covers the PCH's locks alone; index -1 marks a change of the bridge's busy
      // state.
      if (k < pchLocks) history.changes.push_back({i, trace[i].tEnd, (int)k, now[k].value});
    }
    if (bridge.busy() != busy) {
      busy = !busy;
      history.changes.push_back({i, trace[i].tEnd, -1, busy ? 1u : 0u});
    }
  });
  histories.push_back(std::move(history));

  for (size_t k = 0; k < locks.size(); k++) locks[k].after.push_back(values[k]);
  Counts end = CountsNow();
  Counts phaseCounts{end.bridgeAbsent - start.bridgeAbsent, end.lpcAbsent - start.lpcAbsent,
                     end.hiddenReads - start.hiddenReads, end.hiddenWrites - start.hiddenWrites, {}};
  for (size_t c = 0; c < end.lanAllOnes.size(); c++)
    phaseCounts.lanAllOnes.push_back(end.lanAllOnes[c] - (c < start.lanAllOnes.size() ? start.lanAllOnes[c] : 0));
  counts.push_back(phaseCounts);
  // These are whole running lists, so a phase's copy includes what earlier phases left.
  spells.push_back(bridge.busySpells);
  messages.push_back(bridge.messages);
  std::optional<std::array<uint32_t, 3>> pad;
  // The layout is recognised by its address, not by its content. For another layout an empty value
  // is still stored, so that the index stays the phase's.
  if (&board.pch->Layout() == &sim::GpioLayoutH()) {
    pad.emplace();
    for (unsigned w = 0; w < 3; w++) (*pad)[w] = board.pch->PadDw(kStrapGroup, kPeiStrapPad, w);
    (*pad)[0] &= ~sim::Pch::PAD_DW0_RX_STATE;
  }
  strapPad.push_back(pad);
}

}  // namespace boot
