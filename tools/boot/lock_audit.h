// Who locked what: for every lock the modules read or wrote (the GPIO
// configuration and output locks of each group they reached, the Super I/O's
// configuration lock), its value before the boot and after each phase, every
// write that changed it with its phase and origin, and every write made while
// it was locked, with what the hardware did with it. A lock bit set before the
// boot and clear after it is a finding.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"
#include "sim/board/board.h"
#include "tools/boot/board_watch.h"

namespace boot {

struct LockChangeReport {
  std::string phase;
  size_t entry = 0;  // index of the write in the phase's trace
  uint32_t before = 0, after = 0;
  // The sideband message that made the change: "sideband message 1: lock write
  // of 0x00000020 to port 0x6A +0x00A0"; "" when an access made it directly.
  std::string message;
  std::string access;  // the write that made it (a message's start)
  std::optional<sim::Origin> origin;
};

struct LockedWriteReport {
  std::string phase;
  size_t entry = 0;
  std::string reg;  // "PCR port 0x6A +0x0828 PEI strap pad DW2", "port 0x002F"
  uint64_t address = 0;
  unsigned width = 0;  // bytes
  uint32_t lockBits = 0;
  uint64_t before = 0, written = 0, after = 0, guarded = 0, ignored = 0;
  uint64_t count = 1;
  std::string access;
  std::optional<sim::Origin> origin;
};

struct LockReport {
  std::string name;   // "GPIO group 0x080F configuration lock, pads 0-31"
  std::string where;  // "PCR port 0x6A +0x00A0", "port 0x002E"
  bool io = false;
  uint64_t address = 0;
  unsigned width = 4;  // bytes
  bool pads = false;   // bit b locks pad firstPad + b
  unsigned firstPad = 0;
  uint32_t before = 0;
  std::vector<std::pair<std::string, uint32_t>> after;  // ("pei" or "dxe", value after the phase)
  std::vector<LockChangeReport> changes;
  std::vector<LockedWriteReport> lockedWrites;
  std::vector<std::string> findings;  // "pad 5: locked before the boot, unlocked after it"
};

struct LockAudit {
  std::vector<LockReport> locks;
  size_t Findings() const;
};

// The audit of the locks the watched boot touched.
LockAudit AuditLocks(const BoardWatch &watch, const Board &board);

// "pads 0, 5" for the set bits of a lock over pads; "" for a lock without pads.
std::string LockBitsText(const LockReport &lock, uint32_t bits);

void to_json(nlohmann::json &j, const LockAudit &a);

struct RunReport;
// The audits of a run's boots as JUnit XML, for CI dashboards: a test suite
// per boot, a test case per lock, a failure per finding.
std::string LockAuditJunit(const RunReport &run);

}  // namespace boot
