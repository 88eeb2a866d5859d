// The locks a board models, as the devices that hold them tell it: each lock
// and its bits (a set bit locks), and every write that a set lock bit kept
// from taking effect. The PCH's GPIO lock registers are classified as locks in
// their register descriptions (RegisterRole::Lock); the Super I/O's
// configuration lock is its key sequence, not a register.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/machine.h"

namespace sim {

struct LockRegister {
  std::string name;  // "GPIO group 0x080F configuration lock, pads 0-31"
  TraceKind space;   // IoRead or MmioRead: where it is read (the Super I/O: its key port)
  uint64_t address = 0;
  unsigned width = 4;  // bytes
  uint32_t value = 0;  // set bits are locked
  // What bit b locks: pad firstPad + b of the group; a lock without pads has one bit.
  bool pads = false;
  unsigned firstPad = 0;
};

// A write to a register that set lock bits guard, as the device took it; also
// a memory write to a GPIO lock register, which takes writes only by sideband
// message (the lock then guards itself).
struct LockedWrite {
  uint64_t lock = 0;      // the LockRegister's address
  uint32_t lockBits = 0;  // its set bits that guard the register written
  TraceKind kind = TraceKind::MmioWrite;
  uint64_t address = 0;
  unsigned width = 4;
  uint64_t before = 0, written = 0, after = 0;  // the register's value around the write
  uint64_t guarded = 0;  // the register bits the set lock bits keep
  uint64_t ignored = 0;  // the bits of the write that did not take effect
};

using LockedWriteObserver = std::function<void(const LockedWrite &)>;

}  // namespace sim
