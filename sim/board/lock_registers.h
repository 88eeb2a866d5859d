// The registers whose state over a boot the report and the timeline follow:
// the GPIO lock registers of the fitted PCH (each group's pad configuration
// lock and output lock, one of each per block of 32 pads), which only a
// sideband message changes, as the register descriptions classify them
// (RegisterRole::Lock, sim::Pch::Locks), and the sideband bridge's status
// register, whose busy bit a module polls before and after each message.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/locks.h"
#include "sim/machine.h"
#include "sim/pch.h"
#include "sim/board/sim_board.h"

namespace boot {

// A read of the sideband bridge's status register, and one that found the
// bridge busy.
bool IsSidebandStatusRead(const sim::TraceEntry &e);
bool ShowsSidebandBusy(const sim::TraceEntry &e);

// A wait for the sideband bridge: a run of consecutive reads of its status
// register (entries first to last, runs from different places folded), with
// its virtual time. It timed out when it read busy SB_POLL_LIMIT times in a
// row, the module's bound.
struct SidebandWait {
  size_t first = 0, last = 0;  // entries of the trace
  uint64_t t = 0, tEnd = 0;
  uint64_t reads = 0;
  bool timedOut = false;
};
std::vector<SidebandWait> SidebandWaits(const sim::Trace &trace);

// What a phase did to the lock registers and to the bridge's busy state,
// seen by replaying its trace on a board that stands where the phase began,
// entry by entry (tools/boot/board_watch.h keeps it for each phase it replays).
struct LockHistory {
  std::vector<sim::LockRegister> registers;
  std::vector<uint64_t> before;  // each register's value as the phase began
  bool busyBefore = false;
  // A change seen after an entry: of a register (reg, its index) or, for
  // reg -1, of the bridge's busy state (value 0 or 1).
  struct Change {
    size_t entry = 0;
    uint64_t t = 0;  // the end of the entry, on the virtual clock
    int reg = -1;
    uint64_t value = 0;
  };
  std::vector<Change> changes;
  // Registers the phase read or sent a sideband message to, changed or not.
  std::vector<bool> touched;
};

}  // namespace boot
