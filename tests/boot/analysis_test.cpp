// The lock audit and the board findings of boots scripted access by access on
// the simulated board: what the devices say of the accesses a module could
// make, the ones the shipped modules never make included (a lock left open, a
// wait that gives up with the bridge busy).
#include <gtest/gtest.h>

#include "board/pci_address.h"
#include "gpio/sideband.h"
#include "sim/board/sim_board.h"
#include "tools/boot/run.h"

using boot::Board;
using boot::BootReport;

namespace {

constexpr uint64_t kEcam = PCIE_ECAM_BASE;
constexpr uint8_t kStrapPort = 0x6A;
constexpr uint16_t kCfgLock = 0xA0;                                  // group 0x080F block 0
constexpr uint64_t kCfgLockAddress = 0xFD6A0000 | kCfgLock;
constexpr uint64_t kDw0 = 0xFD6A0820, kDw1 = 0xFD6A0824, kGpeEnable = 0xFD6A0168;

// Accesses made on a board as a module makes them; the trace they leave is a
// phase of a boot record.
struct Script {
  explicit Script(const Board &b) : hw(b) {}
  boot::SimBoard hw;
  sim::Machine &m = hw.machine;

  // Waits at most polls status reads for the bridge to be idle.
  bool Idle(uint64_t polls) {
    for (uint64_t n = 0; n < polls; n++)
      if (!(m.MmioRead(kEcam + SB_STATUS_REG, 2) & SB_STATUS_BUSY)) return true;
    return false;
  }
  // One lock-write message, each wait bounded by polls reads, as the sideband service sends it.
  void LockWrite(uint32_t data, uint64_t polls = 16) {
    if (m.MmioRead(kEcam + SB_VENDOR_ID_REG, 2) == SB_VENDOR_ID_ABSENT || !Idle(polls)) return;
    m.MmioWrite(kEcam + SB_ADDRESS_REG, 4, (uint32_t)kStrapPort << 24 | kCfgLock);
    m.MmioWrite(kEcam + SB_ADDRESS_HIGH_REG, 4, 0);
    uint64_t status = m.MmioRead(kEcam + SB_STATUS_REG, 2);
    m.MmioWrite(kEcam + SB_STATUS_REG, 2, (status & 0x7F) | (uint64_t)SB_OPCODE_LOCK_WRITE << 8);
    m.MmioWrite(kEcam + SB_ROUTING_REG, 2, 0xF000);
    m.MmioWrite(kEcam + SB_DATA_REG, 4, data);
    m.MmioWrite(kEcam + SB_STATUS_REG, 2, m.MmioRead(kEcam + SB_STATUS_REG, 2) | SB_STATUS_START);
    Idle(polls);
  }
  void SuperIo(std::initializer_list<std::pair<uint16_t, uint8_t>> writes) {
    for (auto [port, value] : writes) m.IoWrite(port, 1, value);
  }
  sim::Trace Take() {
    sim::Trace t = std::move(m.trace);
    m.trace.clear();
    return t;
  }
};

// The boot of the scripted phases, as simboot reads it. Unless strapRead,
// no PEI module asked for the strap, so the strap pad may stay as it is.
BootReport Analysed(const Board &b, sim::Trace pei, sim::Trace dxe = {}, bool strapRead = false) {
  boot::BootRecord rec;
  rec.board = b;
  rec.pei.trace = std::move(pei);
  rec.pei.ppiLocated = strapRead;
  rec.dxe.trace = std::move(dxe);
  return boot::Analyse(rec);
}

const boot::LockReport *Lock(const BootReport &r, const std::string &name) {
  for (auto &l : r.locks.locks)
    if (l.name == name) return &l;
  return nullptr;
}

const char *const kStrapCfgLock = "GPIO group 0x080F configuration lock, pads 0-31";
const char *const kSuperIoLock = "Super I/O configuration lock";

std::vector<std::string> Kinds(const BootReport &r) {
  std::vector<std::string> out;
  for (auto &f : r.boardFindings) out.push_back(f.phase + " " + f.kind);
  return out;
}

}  // namespace

// A lock set before the boot and clear after it is a finding, whichever phase
// opened it; one closed again later, in either phase, is not.
TEST(LockAudit, LocksLeftOpenAreFindings) {
  Board locked = boot::DefaultBoard();
  locked.pads[0].cfgLock = locked.pads[5].cfgLock = true;
  struct Case {
    const char *name;
    std::function<void(Script &)> pei, dxe;
    const char *lock;
    std::vector<uint32_t> values;  // before, after PEI, after DXE
    std::vector<std::string> findings;
  } cases[] = {
      {"unlocked and locked again", [](Script &s) { s.LockWrite(0x20), s.LockWrite(0x21); }, nullptr,
       kStrapCfgLock, {0x21, 0x21, 0x21}, {}},
      {"unlocked and left open", [](Script &s) { s.LockWrite(0x00); }, nullptr, kStrapCfgLock, {0x21, 0, 0},
       {"pad 0: locked before the boot and unlocked after it", "pad 5: locked before the boot and unlocked after it"}},
      {"unlocked in PEI, locked again in DXE", [](Script &s) { s.LockWrite(0x01); },
       [](Script &s) { s.LockWrite(0x21); }, kStrapCfgLock, {0x21, 0x01, 0x21}, {}},
      {"Super I/O keys without the exit", [](Script &s) { s.SuperIo({{0x2E, 0x87}, {0x2E, 0x87}}); }, nullptr,
       kSuperIoLock, {1, 0, 0}, {"locked before the boot and unlocked after it"}},
      {"Super I/O opened and closed", [](Script &s) { s.SuperIo({{0x2E, 0x87}, {0x2E, 0x87}, {0x2E, 0xAA}}); },
       nullptr, kSuperIoLock, {1, 1, 1}, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Script s(locked);
    c.pei(s);
    sim::Trace pei = s.Take();
    if (c.dxe) c.dxe(s);
    BootReport r = Analysed(locked, pei, s.Take());
    const boot::LockReport *l = Lock(r, c.lock);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->after.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{l->before, l->after[0].second, l->after[1].second}), c.values);
    EXPECT_EQ(l->findings, c.findings);
    EXPECT_EQ(r.locks.Findings(), c.findings.size());
  }
}

// Each change is put down to the message that made it and the write that
// started that message; writes a set lock guarded say what the hardware kept.
TEST(LockAudit, ChangesAndLockedWritesNameTheirAccesses) {
  Board b = boot::DefaultBoard();
  b.pads[0].cfgLock = b.pads[0].outputLock = true;
  Script s(b);
  s.m.MmioWrite(kDw1, 4, 0x3C00);           // locked: ignored
  s.m.MmioWrite(kGpeEnable, 4, 0x2);        // pad 1 is not locked: nothing lost
  s.m.MmioWrite(kCfgLockAddress, 4, 0);     // a lock register takes no memory write
  s.LockWrite(0x00);                        // message 1: unlocks pad 0
  s.m.MmioWrite(kDw0, 4, 0x80000101);       // the output lock keeps TX_STATE
  s.LockWrite(0x01);                        // message 2: locks it again
  BootReport r = Analysed(b, s.Take());

  const boot::LockReport *cfg = Lock(r, kStrapCfgLock);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->changes.size(), 2u);
  for (unsigned i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const boot::LockChangeReport &c = cfg->changes[i];
    EXPECT_EQ(c.phase, "pei");
    EXPECT_EQ(c.before, i ? 0u : 1u);
    EXPECT_EQ(c.after, i ? 1u : 0u);
    EXPECT_EQ(c.message, "sideband message " + std::to_string(i + 1) + ": lock write of " + (i ? "0x00000001" : "0x00000000") +
                             " to port 0x6A +0x00A0");
    EXPECT_NE(c.access.find("mem write16 0xE00F90D8 <- 0x1301"), std::string::npos) << c.access;
    EXPECT_FALSE(c.origin) << "a host-code access has no origin";
  }
  ASSERT_EQ(cfg->lockedWrites.size(), 3u);
  const boot::LockedWriteReport &dw1 = cfg->lockedWrites[0], &gpe = cfg->lockedWrites[1], &self = cfg->lockedWrites[2];
  EXPECT_EQ(dw1.address, kDw1);
  EXPECT_EQ(dw1.guarded, 0xFFFFFFFFu);
  EXPECT_EQ(dw1.after, 0u);
  EXPECT_EQ(dw1.ignored, 0x3C00u);
  EXPECT_EQ(gpe.address, kGpeEnable);
  EXPECT_EQ(gpe.lockBits, 1u);
  EXPECT_EQ(gpe.guarded, 1u);
  EXPECT_EQ(gpe.after, 2u);
  EXPECT_EQ(gpe.ignored, 0u);
  EXPECT_EQ(self.address, kCfgLockAddress);
  EXPECT_EQ(self.after, 1u);
  EXPECT_EQ(self.ignored, 1u);

  const boot::LockReport *out = Lock(r, "GPIO group 0x080F output lock, pads 0-31");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->changes.empty());
  ASSERT_EQ(out->lockedWrites.size(), 1u);
  EXPECT_EQ(out->lockedWrites[0].address, kDw0);
  EXPECT_EQ(out->lockedWrites[0].guarded, sim::Pch::PAD_DW0_TX_STATE);
  EXPECT_EQ(out->lockedWrites[0].after, 0x80000100u);
  EXPECT_EQ(out->lockedWrites[0].ignored, sim::Pch::PAD_DW0_TX_STATE);
  EXPECT_EQ(r.locks.Findings(), 0u);
  EXPECT_TRUE(r.boardFindings.empty()) << Kinds(r)[0];
}

// The Super I/O's lock is its configuration mode: the second key opens it,
// 0xAA closes it, and a write to its registers while it is shut goes nowhere.
TEST(LockAudit, SuperIoLockTurnsWritesAway) {
  Board b = boot::DefaultBoard();
  Script s(b);
  s.SuperIo({{0x2F, 0x55}, {0x2E, 0x87}, {0x2E, 0x87}, {0x2E, 0x07}, {0x2F, 0x08}, {0x2E, 0xAA}});
  BootReport r = Analysed(b, s.Take());
  const boot::LockReport *l = Lock(r, kSuperIoLock);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->io);
  EXPECT_EQ(l->where, "port 0x002E");
  ASSERT_EQ(l->changes.size(), 2u);
  EXPECT_EQ(l->changes[0].access.rfind("io  write8 port 0x2E <- 0x87", 0), 0u) << l->changes[0].access;
  EXPECT_EQ(l->changes[0].message, "");
  EXPECT_EQ(l->changes[1].access.rfind("io  write8 port 0x2E <- 0xAA", 0), 0u) << l->changes[1].access;
  ASSERT_EQ(l->lockedWrites.size(), 1u);
  EXPECT_EQ(l->lockedWrites[0].address, 0x2Fu);
  EXPECT_EQ(l->lockedWrites[0].written, 0x55u);
  EXPECT_EQ(l->lockedWrites[0].ignored, 0xFFu);
}

// A wait that ends with the bridge still busy is a board finding, named by
// the message it belonged to; so is a message that completes with an error
// and a bridge that does not answer.
TEST(BoardFindings, SidebandWaitsAndCompletions) {
  struct Case {
    const char *name;
    boot::SidebandFault fault;
    unsigned messages;
    std::vector<std::string> kinds;
    std::vector<std::string> findings;  // the start of each finding's sentence
  } cases[] = {
      {"healthy", boot::SidebandFault::None, 2, {}, {}},
      {"busy before any start", boot::SidebandFault::Busy, 2,
       {"pei sideband_wait_timed_out", "pei sideband_wait_timed_out"},
       {"a wait for the sideband bridge to become idle ended after 16 status reads with the bridge still busy with "
        "another agent's work: the message it was to send was never started (the 1st given up before any message "
        "started)",
        "a wait for the sideband bridge to become idle ended after 16 status reads with the bridge still busy with "
        "another agent's work: the message it was to send was never started (the 2nd given up before any message "
        "started)"}},
      {"never completing", boot::SidebandFault::BusyAfterStart, 2,
       {"pei sideband_wait_timed_out", "pei sideband_wait_timed_out"},
       {"the wait for sideband message 1 to complete ended after 16 status reads with the bridge still busy",
        "a wait for the sideband bridge to become idle ended after 16 status reads with the bridge still carrying "
        "message 1"}},
      {"error completions", boot::SidebandFault::ErrorCompletion, 2, {"pei sideband_error_completion"},
       {"2 sideband messages completed with an error status (1, 2)"}},
      {"absent", boot::SidebandFault::Absent, 2, {"pei sideband_bridge_absent"},
       {"the sideband bridge at 00:1F.1 does not answer: 2 accesses"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Board b = boot::DefaultBoard();
    b.faults.sideband = c.fault;
    Script s(b);
    for (unsigned i = 0; i < c.messages; i++) s.LockWrite(0);
    BootReport r = Analysed(b, s.Take());
    EXPECT_EQ(Kinds(r), c.kinds);
    ASSERT_EQ(r.boardFindings.size(), c.findings.size());
    for (size_t i = 0; i < c.findings.size(); i++) {
      const boot::BoardFinding &f = r.boardFindings[i];
      EXPECT_EQ(f.finding.rfind(c.findings[i], 0), 0u) << f.finding;
      ASSERT_FALSE(f.evidence.empty());
      // Every such finding points at the access that shows it.
      EXPECT_FALSE(f.evidence.back().entry.empty()) << f.evidence.back().text;
    }
  }
}

// The bridge's busy spells: a run of status reads that found it busy ends at
// the first read that finds it idle, or at any other access to it.
TEST(BoardFindings, BusySpellsEndAtIdleOrAtTheNextAccess) {
  boot::SimBoard hw(boot::DefaultBoard());
  sim::SidebandBridge &bridge = hw.pch->bridge;
  auto status = [&] { return hw.machine.MmioRead(kEcam + SB_STATUS_REG, 2) & SB_STATUS_BUSY; };
  bridge.BusyFor(3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(status());
  EXPECT_FALSE(status());
  bridge.BusyFor(sim::SidebandBridge::kForever);
  status();
  status();
  hw.machine.MmioRead(kEcam + SB_VENDOR_ID_REG, 2);
  status();
  ASSERT_EQ(bridge.busySpells.size(), 3u);
  EXPECT_EQ(bridge.busySpells[0].reads, 3u);
  EXPECT_TRUE(bridge.busySpells[0].endedIdle);
  EXPECT_EQ(bridge.busySpells[1].reads, 2u);
  EXPECT_FALSE(bridge.busySpells[1].endedIdle);
  EXPECT_EQ(bridge.busySpells[2].reads, 1u);
  for (auto &spell : bridge.busySpells) {
    EXPECT_FALSE(spell.followsStart);
    EXPECT_FALSE(spell.carrying);
  }
}

// Once GetVariantStrap has run, the host's strap pad holds what BoardInitPei
// wrote to it; where it does not, the evidence says why.
TEST(BoardFindings, StrapPadLeftUnconfigured) {
  struct Case {
    const char *name;
    bool cfgLock;
    boot::SidebandFault sideband;
    bool hidden;
    bool unlock;
    unsigned owner;
    std::vector<std::string> evidence;  // none: no finding
  } cases[] = {
      {"configured", false, boot::SidebandFault::None, false, false, 0, {}},
      {"unlocked first", true, boot::SidebandFault::None, false, true, 0, {}},
      {"written while locked", true, boot::SidebandFault::None, false, false, 0,
       {"DW0 holds 0x00000000 where BoardInitPei last wrote 0x80000100",
        "that write was made while a lock guarding it was set (GPIO group 0x080F configuration lock, pads 0-31): its "
        "change of bits "
        "0x80000100 did not take effect"}},
      {"the unlock went nowhere", true, boot::SidebandFault::Absent, false, true, 0,
       {"DW0 holds 0x00000000 where BoardInitPei last wrote 0x80000100",
        "that write was made while a lock guarding it was set (GPIO group 0x080F configuration lock, pads 0-31): its "
        "change of bits "
        "0x80000100 did not take effect"}},
      {"private configuration space hidden", false, boot::SidebandFault::None, true, false, 0,
       {"DW0 holds 0x00000000 where BoardInitPei last wrote 0x80000100",
        "that write went nowhere: the private configuration space does not decode"}},
      {"another agent's pad", true, boot::SidebandFault::None, false, false, 2, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Board b = boot::DefaultBoard();
    b.pads[0].cfgLock = c.cfgLock;
    b.pads[0].owner = c.owner;
    b.faults.sideband = c.sideband;
    b.faults.gpioRegistersAllOnes = c.hidden;
    Script s(b);
    if (c.unlock) s.LockWrite(0);
    s.m.MmioWrite(kDw0, 4, 0x80000100);
    BootReport r = Analysed(b, s.Take(), {}, true);
    const boot::BoardFinding *f = nullptr;
    for (auto &x : r.boardFindings)
      if (x.kind == "strap_pad_unconfigured") f = &x;
    if (c.evidence.empty()) {
      EXPECT_FALSE(f) << f->evidence.front().text;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->finding, "the PEI strap pad (group 0x080F pad 0) was left unconfigured");
    std::vector<std::string> texts;
    for (auto &e : f->evidence) texts.push_back(e.text);
    EXPECT_EQ(texts, c.evidence);
    EXPECT_EQ(f->evidence[0].entry.rfind("mem write32 0xFD6A0820 <- 0x80000100", 0), 0u) << f->evidence[0].entry;
  }
}
