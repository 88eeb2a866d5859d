// What the board's devices say of a boot, access by access: each phase's
// trace replayed in order on one simulated board (as the DXE phase takes the
// board over from PEI), and on the way what the devices tell of each access:
// every change of a lock, every write that set lock bits guarded, where each
// sideband message started and each wait on the bridge began, and the
// devices' counts over each phase. The lock audit and the board findings are
// read from it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/locks.h"
#include "sim/pch.h"
#include "sim/board/board.h"
#include "sim/board/lock_registers.h"
#include "sim/board/sim_board.h"

namespace boot {

// A place in the boot: one entry of a phase's trace, as the report lists it.
struct Place {
  std::string phase;   // "pei" or "dxe"
  size_t entry = 0;    // index in that phase's trace
  std::string access;  // the entry as the trace shows it
  std::optional<sim::Origin> origin;  // with the images, where in which image it came from
  bool call = false;                  // a service call: its origin's line is the call's
};
// Entry i of a phase's trace as a place; a repeated access is shown once.
Place PlaceOf(const std::string &phase, const sim::Trace &trace, size_t i);

class BoardWatch {
 public:
  explicit BoardWatch(const Board &board);
  ~BoardWatch();
  BoardWatch(const BoardWatch &) = delete;
  BoardWatch &operator=(const BoardWatch &) = delete;

  // Replays one phase's trace on the board. Reads that answer otherwise than
  // the trace says are listed in failures.
  void Replay(const std::string &phase, const sim::Trace &trace, std::vector<std::string> &failures);

  // The board as the phases replayed so far left it. Only the watch's replays
  // are recorded: a peek at a register between them is not the boot's.
  SimBoard board;

  // Every lock the board models, as it stood before the boot, and its value
  // after each phase replayed (in the order of phases).
  struct Lock {
    sim::LockRegister before;
    std::vector<uint32_t> after;
    bool touched = false;  // an access reached it, a message addressed it or a write it guards
  };
  std::vector<Lock> locks;
  std::vector<std::string> phases;

  struct LockChange {
    size_t lock;  // index in locks
    uint32_t before, after;
    Place by;  // the write that made it: a sideband message's start, else the access itself
    std::optional<sim::SidebandBridge::Message> message;
  };
  std::vector<LockChange> lockChanges;

  struct LockedWrite {
    size_t lock;
    sim::LockedWrite write;
    uint64_t count = 1;  // the same write, the same outcome, this many times in a row
    Place at;
  };
  std::vector<LockedWrite> lockedWrites;

  // Where each sideband message the bridge took started, by its number.
  std::map<unsigned, Place> messageStarts;
  // Where each busy spell of the bridge (SidebandBridge::busySpells) began.
  std::map<size_t, Place> spellStarts;

  // What the devices counted over one phase.
  struct Counts {
    uint64_t bridgeAbsent = 0, lpcAbsent = 0, hiddenReads = 0, hiddenWrites = 0;
    std::vector<unsigned> lanAllOnes;  // per LAN controller, in SimBoard::lan order
  };
  std::vector<Counts> counts;  // per phase
  // The bridge's busy spells and completed messages as each phase left them.
  std::vector<std::vector<sim::SidebandBridge::BusySpell>> spells;
  std::vector<std::vector<sim::SidebandBridge::Message>> messages;
  // The PEI strap pad's configuration words (DW0-DW2, input state left out)
  // after each phase; empty where the fitted layout has no such pad.
  std::vector<std::optional<std::array<uint32_t, 3>>> strapPad;
  // The PCH's lock registers and the bridge's busy state through each phase,
  // on the virtual clock: what the timeline's counters show.
  std::vector<LockHistory> histories;

 private:
  std::vector<sim::LockRegister> CurrentLocks() const;
  Counts CountsNow() const;
  std::optional<size_t> LockAt(const sim::TraceEntry &e) const;
  std::vector<sim::LockedWrite> pending_;
};

}  // namespace boot
