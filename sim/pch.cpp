/*
 * Models a chipset as two PCI functions, an LPC controller and a sideband bridge, plus a private
 * configuration window holding GPIO registers. SetPart picks a layout table and Build expands it
 * into regs_, the map that memory-mapped accesses, sideband messages and the test accessors all
 * work on. Memory-mapped writes obey the pad locks and cannot change the lock registers; those
 * change by a message, which software sets up in the bridge's address and data registers and
 * starts with the busy bit. Reads of the bridge's status run the busy time down, and Finish then
 * carries the message out on the PCH. Module accesses call Touch, while peeks leave all state
 * alone.
 */
#include "sim/pch.h"

#include <cstdio>
#include <stdexcept>

#include "gpio/pad_config.h"

namespace sim {

namespace {

// Marks a register that a group does not have: Build adds nothing for it, so an access that would
// need it finds no register.
constexpr uint16_t NA = 0xFFFF;
constexpr uint16_t kVendorIntel = 0x8086;
constexpr uint32_t kPadsPerBlock = 32;
// Each pad has a four-bit owner field, so one 32-bit register holds eight.
constexpr uint32_t kPadsPerOwnershipReg = 8;
constexpr uint32_t kPadCfgSize = 16;
constexpr uint8_t kOpcodeLockWrite = SB_OPCODE_LOCK_WRITE;

// The silicon's GPIO layout, kept here on purpose as a copy independent of the
// module's group tables (gpio/gpio_group_table.cpp): tests/gpio/pch_series_test
// compares the two byte for byte, so a slip in either shows.
// clang-format off
const std::vector<GpioGroupLayout> kLayoutH = {
  // Port  Own    Host   IrqSts IrqEn  GpeSts GpeEn  SmiSts SmiEn  NmiSts NmiEn  CfgLck OutLck PadCfg Pads
    {0x6E, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x680, 15},
    {0x6E, 0x030, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x790, 20},
    {0x6E, 0x03C, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x8D0, 24},
    {0x6E, 0x04C, 0x0CC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x0A8, 0x0AC, 0xA70,  8},
    {0x6D, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 24},
    {0x6D, 0x030, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x7A0, 24},
    {0x6D, 0x03C, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x920,  8},
    {0x6D, 0x040, 0x0CC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x0A8, 0x0AC, 0x9A0, 16},
    {0x6D, 0x04C, 0x0D0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0x0B0, 0x0B4, 0xAB0, 27},
    {0x6C, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 13},
    {0x6B, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 13},
    {0x6B, 0x028, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x6D0, 24},
    {0x6B, 0x034, 0x0C8, 0x108, 0x124, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x850, 84},
    {0x6A, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 24},
    {0x6A, 0x02C, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x780, 10},
    {0x6A, 0x034, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x820, 12},
    {0x69, 0x020, 0x0C0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x090, 0x094, 0x600, 15},
    {0x69, 0x028, 0x0C4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x098, 0x09C, 0x6F0,  9},
    {0x69, 0x030, 0x0C8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x0A0, 0x0A4, 0x780, 14},
};

// A row's position is its group's number within the part (see Group and GroupNumber), so rows
// cannot be reordered or dropped without renumbering the groups after them.
const std::vector<GpioGroupLayout> kLayoutLp = {
  // Port  Own    Host   IrqSts IrqEn  GpeSts GpeEn  SmiSts SmiEn  NmiSts NmiEn  CfgLck OutLck PadCfg Pads
    {0x6E, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x700, 26},
    {0x6E, 0x030, 0x0B4, 0x104, 0x124, 0x144, 0x164,    NA,    NA,    NA,    NA, 0x088, 0x08C, 0x8A0, 16},
    {0x6E, 0x038, 0x0B8, 0x108, 0x128, 0x148, 0x168,    NA,    NA,    NA,    NA, 0x090, 0x094, 0x9A0, 25},
    {0x69, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160,    NA,    NA,    NA,    NA, 0x080, 0x084, 0x700,  8},
    {0x69, 0x024, 0x0B4,    NA,    NA,    NA,    NA,    NA,    NA,    NA,    NA, 0x088, 0x08C, 0x780,  9},
    {0x6C, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160,    NA,    NA,    NA,    NA, 0x080, 0x084, 0x700, 17},
    {0x6D, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160,    NA,    NA,    NA,    NA, 0x080, 0x084, 0x700,  8},
    {0x6D, 0x024, 0x0B4, 0x104, 0x124, 0x144, 0x164,    NA,    NA,    NA,    NA, 0x088, 0x08C, 0x780, 24},
    {0x6D, 0x030, 0x0B8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x090, 0x094, 0x900, 21},
    {0x6D, 0x03C, 0x0BC, 0x10C, 0x12C, 0x14C, 0x16C,    NA,    NA,    NA,    NA, 0x098, 0x09C, 0xA50, 24},
    {0x6D, 0x048, 0x0C0, 0x110, 0x130, 0x150, 0x170,    NA,    NA,    NA,    NA, 0x0A0, 0x0A4, 0xBD0, 27},
    {0x6A, 0x020, 0x0B0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x080, 0x084, 0x700, 24},
    {0x6A, 0x02C, 0x0B4, 0x104, 0x124, 0x144, 0x164,    NA,    NA,    NA,    NA, 0x088, 0x08C, 0x880, 25},
    {0x6A, 0x03C, 0x0B8,    NA,    NA,    NA,    NA,    NA,    NA,    NA,    NA, 0x090, 0x094, 0xA10,  6},
    {0x6A, 0x040, 0x0BC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0x098, 0x09C, 0xA70, 25},
    {0x6A, 0x050, 0x0C0,    NA,    NA,    NA,    NA,    NA,    NA,    NA,    NA, 0x0A0, 0x0A4, 0xC00, 10},
    {0x6B, 0x020, 0x0B0,    NA,    NA,    NA,    NA,    NA,    NA,    NA,    NA, 0x080, 0x084, 0x700, 15},
    {0x6B, 0x028, 0x0B4,    NA,    NA,    NA,    NA,    NA,    NA,    NA,    NA, 0x088, 0x08C, 0x7F0, 91},
};
// clang-format on

struct BlockReg {
  // Selects the layout column that holds the offset of block 0; block n lies n times stride bytes
  // further on.
  uint16_t GpioGroupLayout::*column;
  GpioRegRole role;
  uint32_t stride;
};
// The two lock registers of a block sit side by side, so each steps by 8.
const BlockReg kBlockRegs[] = {
    {&GpioGroupLayout::HostModeReg, GpioRegRole::HostMode, 4},
    {&GpioGroupLayout::IrqStatusReg, GpioRegRole::IrqStatus, 4},
    {&GpioGroupLayout::IrqEnableReg, GpioRegRole::IrqEnable, 4},
    {&GpioGroupLayout::GpeStatusReg, GpioRegRole::GpeStatus, 4},
    {&GpioGroupLayout::GpeEnableReg, GpioRegRole::GpeEnable, 4},
    {&GpioGroupLayout::SmiStatusReg, GpioRegRole::SmiStatus, 4},
    {&GpioGroupLayout::SmiEnableReg, GpioRegRole::SmiEnable, 4},
    {&GpioGroupLayout::NmiStatusReg, GpioRegRole::NmiStatus, 4},
    {&GpioGroupLayout::NmiEnableReg, GpioRegRole::NmiEnable, 4},
    {&GpioGroupLayout::CfgLockReg, GpioRegRole::CfgLock, 8},
    {&GpioGroupLayout::OutputLockReg, GpioRegRole::OutputLock, 8},
};

const std::vector<RegisterLayout> &GpioRoleLayout(GpioRegRole role);

// Number of 32-pad blocks, rounded up: 84 pads give (84 + 31) / 32 = 3, and 24 pads give 1.
uint32_t Blocks(const GpioGroupLayout &g) {
  return (g.PadCount + kPadsPerBlock - 1) / kPadsPerBlock;
}

// Roles whose bits a memory-mapped write of one clears; they take no other kind of write from the
// module.
bool IsStatus(GpioRegRole r) {
  return r == GpioRegRole::IrqStatus || r == GpioRegRole::GpeStatus ||
         r == GpioRegRole::SmiStatus || r == GpioRegRole::NmiStatus;
}

// Enable registers whose bits the configuration lock freezes pad by pad. The IRQ enable and host
// mode registers are not among them and stay writable on a locked pad.
bool IsLockedEnable(GpioRegRole r) {
  return r == GpioRegRole::GpeEnable || r == GpioRegRole::SmiEnable || r == GpioRegRole::NmiEnable;
}

// For these roles a register's index is a pad number; for the others it counts blocks of 32 pads
// or, for ownership, of 8.
bool IsPadWord(GpioRegRole r) {
  return r == GpioRegRole::PadDw0 || r == GpioRegRole::PadDw1 || r == GpioRegRole::PadDw2;
}

}  // namespace

const std::vector<GpioGroupLayout> &GpioLayoutH() { return kLayoutH; }
const std::vector<GpioGroupLayout> &GpioLayoutLp() { return kLayoutLp; }

// ---- LPC/eSPI controller ----

LpcController::LpcController(Pch &pch) : PciFunction(kVendorIntel, 0), pch_(pch) {}

// An absent function answers all ones cut to the width, as an empty PCI slot does: 0xFFFF for a
// two-byte read. The attempt is counted so that a test can see it.
uint32_t LpcController::CfgRead(uint16_t offset, unsigned width) {
  pch_.Touch();
  if (!present) {
    accessesWhileAbsent++;
    return (uint32_t)WidthMask(width);
  }
  return PciFunction::CfgRead(offset, width);
}

// Gives the value CfgRead would, without Touch and without counting an access to an absent
// function.
uint32_t LpcController::CfgPeek(uint16_t offset, unsigned width) {
  if (!present) return (uint32_t)WidthMask(width);
  return PciFunction::CfgRead(offset, width);
}

void LpcController::CfgWrite(uint16_t offset, unsigned width, uint32_t value) {
  pch_.Touch();
  if (present) PciFunction::CfgWrite(offset, width, value);
  else accessesWhileAbsent++;
}

// ---- Sideband bridge ----

SidebandBridge::SidebandBridge(Pch &pch) : PciFunction(kVendorIntel, 0x4384), pch_(pch) {}

// Besides returning the value, this keeps the record of how software polls. Consecutive status
// reads that see busy form one spell in busySpells, and each of them uses up one read of the
// simulated busy time.
uint32_t SidebandBridge::CfgRead(uint16_t offset, unsigned width) {
  pch_.Touch();
  if (!present) {
    accessesWhileAbsent++;
    return (uint32_t)WidthMask(width);
  }
  // A status read is one that covers the register's first byte, where the busy bit lies. Any other
  // read, even of the opcode byte alone, ends the spell.
  if (offset > SB_STATUS_REG || offset + width <= SB_STATUS_REG) {
    OtherAccess();
    return Get(offset, width);
  }
  statusReads++;
  // Taken before the flag is cleared, so that a new spell can record whether its first poll came
  // directly after the start.
  bool afterStart = lastWasStart_;
  lastWasStart_ = false;
  uint32_t value = Get(offset, width);
  // The bridge is idle. If a spell is still open, this read is the poll that saw busy go away, so
  // the spell is marked as waited out to its end.
  if (busyReadsLeft_ == 0) {
    if (spellOpen_) busySpells.back().endedIdle = true;
    spellOpen_ = false;
    return value;
  }
  if (!spellOpen_) {
    busySpells.push_back({0, afterStart, InFlight(), Taken(), false});
    spellOpen_ = true;
  }
  busySpells.back().reads++;
  // Busy is not kept in configuration storage but added to the value read, shifted to where the
  // status register falls in it: a four-byte read that begins two bytes below moves it up by 16
  // bits.
  value |= (uint32_t)SB_STATUS_BUSY << (8 * (SB_STATUS_REG - offset));
  // The read that spends the last count still returns busy, because its value was formed before
  // Finish runs. With busyAfterStart at 2, two reads show busy and the third shows idle, the
  // completion status and any data. A count of kForever never runs down.
  if (busyReadsLeft_ != kForever && --busyReadsLeft_ == 0 && inFlight_) Finish();
  return value;
}

// Reads storage and adds busy without using up a read, opening a spell or clearing the start mark,
// so a debugger does not change what the module sees next.
uint32_t SidebandBridge::CfgPeek(uint16_t offset, unsigned width) {
  if (!present) return (uint32_t)WidthMask(width);
  uint32_t value = Get(offset, width);
  // Busy as the next read would see it, the spell not run down.
  if (busyReadsLeft_ != 0 && offset <= SB_STATUS_REG && offset + width > SB_STATUS_REG)
    value |= (uint32_t)SB_STATUS_BUSY << (8 * (SB_STATUS_REG - offset));
  return value;
}

void SidebandBridge::CfgWrite(uint16_t offset, unsigned width, uint32_t value) {
  pch_.Touch();
  if (!present) {
    accessesWhileAbsent++;
    return;
  }
  OtherAccess();
  // Saved before the write lands, so that the completion bits can be put back afterwards.
  uint16_t before = (uint16_t)Get(SB_STATUS_REG, 2);
  PciFunction::CfgWrite(offset, width, value);
  // The write touched neither byte of the status register, so it has no effect beyond storage.
  if (offset > SB_STATUS_REG + 1 || offset + width <= SB_STATUS_REG) return;
  uint16_t written = (uint16_t)Get(SB_STATUS_REG, 2);
  // Busy is the bridge's state and the completion status its report: neither is storage.
  Set(SB_STATUS_REG, 2,
      (written & ~(SB_STATUS_BUSY | SB_STATUS_COMPLETION)) | (before & SB_STATUS_COMPLETION));
  // The busy bit starts a message if the write covered the status register's first byte. The whole
  // write is already stored and Start reads its operands from storage, so software must write
  // address, data and routing no later than the start itself.
  bool startWritten = offset <= SB_STATUS_REG && (written & SB_STATUS_BUSY);
  if (startWritten) {
    starts++;
    unsigned refused = startsWhileBusy;
    Start();
    // Start raises startsWhileBusy when it refuses; an unchanged count means the message was
    // taken, and only then does the next status read count as following a start.
    lastWasStart_ = startsWhileBusy == refused;
  }
}

// Closes the spell without setting endedIdle, so a caller that stops polling and goes on to
// something else while the bridge is busy leaves a spell that shows it.
void SidebandBridge::OtherAccess() {
  spellOpen_ = false;
  lastWasStart_ = false;
}

std::optional<SidebandBridge::Message> SidebandBridge::InFlight() const {
  if (!inFlight_) return std::nullopt;
  return current_;
}

// Clears the configuration bytes from the address register to the end of the high address register
// and leaves the rest of the configuration space as it is. It also makes the bridge visible again,
// and SetPart calls it for each part, so hiding the bridge has to come after choosing the part.
void SidebandBridge::Reset() {
  for (uint16_t at = SB_ADDRESS_REG; at < SB_ADDRESS_HIGH_REG + 4; at++) config[at] = 0;
  present = true;
  busyAfterStart = 0;
  busyReadsLeft_ = 0;
  inFlight_ = false;
  completions_.clear();
  messages.clear();
  starts = 0;
  statusReads = 0;
  startsWhileBusy = 0;
  accessesWhileAbsent = 0;
  busySpells.clear();
  spellOpen_ = false;
  lastWasStart_ = false;
}

// Takes a snapshot of the message from configuration storage, so later register writes do not
// alter it. A start while busy is counted and dropped, and the message under way goes on
// unchanged.
void SidebandBridge::Start() {
  if (busyReadsLeft_ != 0) {
    startsWhileBusy++;
    return;
  }
  uint32_t address = Get(SB_ADDRESS_REG, 4);
  current_ = {};
  // The top byte of the address is the port and the low 16 bits the offset, which the high address
  // register extends upwards. Address 0x6E000090 with a zero high part means port 0x6E, offset
  // 0x90; bits 16 to 23 are ignored.
  current_.port = (uint8_t)(address >> 24);
  current_.offset = (address & 0xFFFF) | ((uint64_t)Get(SB_ADDRESS_HIGH_REG, 4) << 16);
  current_.opcode = (uint8_t)(Get(SB_STATUS_REG, 2) >> 8);
  current_.data = Get(SB_DATA_REG, 4);
  current_.routing = (uint16_t)Get(SB_ROUTING_REG, 2);
  current_.number = Taken();
  inFlight_ = true;
  busyReadsLeft_ = busyAfterStart;
  // Without busy time the message completes inside the configuration write that started it, so the
  // first status read already finds the bridge idle.
  if (busyReadsLeft_ == 0) Finish();
}

// Completes the message with the next queued status, or 0 when the queue is empty. The message is
// recorded whatever its status, so messages lists them in order of completion.
void SidebandBridge::Finish() {
  inFlight_ = false;
  uint8_t completion = 0;
  if (!completions_.empty()) {
    // The status field is two bits wide and begins at bit 1: a queued 2 is stored as 0x4.
    completion = completions_.front() & 3;
    completions_.pop_front();
  }
  current_.completion = completion;
  uint16_t status = (uint16_t)Get(SB_STATUS_REG, 2);
  Set(SB_STATUS_REG, 2, (status & ~SB_STATUS_COMPLETION) | (uint16_t)(completion << 1));
  // A message that fails has no effect on the PCH or on the data register. One that succeeds with
  // an opcode not listed here also changes nothing, yet still reports completion 0.
  if (completion == 0) {
    switch (current_.opcode) {
      case 0x00:
      case 0x04:
      case 0x06:
        Set(SB_DATA_REG, 4, pch_.SidebandRead(current_.port, current_.offset));
        break;
      case kOpcodeLockWrite:
        pch_.SidebandLockWrite(current_.port, current_.offset, current_.data);
        break;
      default:
        break;
    }
  }
  messages.push_back(current_);
}

// ---- PCH and its private configuration space ----

Pch::Pch(Machine &machine, PciExpressWindow &pci, PchPart part)
    : lpc(pci.Attach<LpcController>(31, 0, *this)),
      bridge(pci.Attach<SidebandBridge>(31, 1, *this)),
      layout_(&kLayoutH) {
  // The private space is on the bus whatever the part; privateCfgHidden, not the mapping, makes it
  // stop answering.
  machine.MapMmio(PRIVATE_CFG_BASE, kPrivateCfgSize, this);
  SetPart(part);
}

// Switches the part and starts over: the registers are rebuilt, so pad values, locks and pin
// levels set earlier are lost, and the counters go back to zero. privateCfgHidden and
// onLockedWrite keep their values. An absent part hides the LPC controller but still has the H
// layout behind the private window.
void Pch::SetPart(PchPart part) {
  lpc.present = part != PchPart::Absent;
  switch (part) {
    case PchPart::H:
    case PchPart::Absent:
      SetDeviceId(kDeviceIdH);
      break;
    case PchPart::LP:
      SetDeviceId(kDeviceIdLp);
      break;
    case PchPart::Unrecognised:
      SetDeviceId(kDeviceIdUnrecognised);
      break;
  }
  layout_ = part == PchPart::LP ? &kLayoutLp : &kLayoutH;
  Build();
  bridge.Reset();
  lpc.accessesWhileAbsent = 0;
  strayAccesses = 0;
  unhandledMessages = 0;
  hiddenReads = hiddenWrites = 0;
}

// Adds one register and throws if its place is taken, so a slip in a layout shows as soon as the
// part is chosen. A permitted duplicate keeps the first group's entry: in the H table, port 0x6B
// offset 0x124 is the IRQ enable of both the 24-pad and the 84-pad group, and is listed under the
// former.
void Pch::AddReg(uint16_t port, uint32_t offset, GpioRegRole role, uint32_t row, uint32_t index) {
  auto [it, added] = regs_.emplace(Key(port, offset), Reg{role, row, index});
  // Interrupt registers are plain storage and may be named by two groups.
  bool shared =
      it->second.role == role && (role == GpioRegRole::IrqEnable || role == GpioRegRole::IrqStatus);
  if (!added && !shared) throw std::logic_error("GPIO layout: overlapping registers");
}

// Expands the current layout into one map entry per 32-bit register. Offset computes the same
// positions the other way round, so the two must change together.
void Pch::Build() {
  regs_.clear();
  for (uint32_t row = 0; row < layout_->size(); row++) {
    const GpioGroupLayout &g = (*layout_)[row];
    // Rounded up to whole registers: 20 pads need (20 + 7) / 8 = 3.
    uint32_t ownRegs = (g.PadCount + kPadsPerOwnershipReg - 1) / kPadsPerOwnershipReg;
    for (uint32_t i = 0; i < ownRegs; i++)
      AddReg(g.PortId, g.OwnershipReg + 4 * i, GpioRegRole::Ownership, row, i);
    // For the 84-pad group of the H table, the configuration locks come to 0x0A0, 0x0A8 and 0x0B0,
    // and the output locks to 0x0A4, 0x0AC and 0x0B4.
    for (const BlockReg &b : kBlockRegs) {
      if (g.*b.column == NA) continue;
      for (uint32_t block = 0; block < Blocks(g); block++)
        AddReg(g.PortId, g.*b.column + b.stride * block, b.role, row, block);
    }
    // Pads are 16 bytes apart but have three registers each; the fourth word stays unmapped, so an
    // access to it counts as stray.
    for (uint32_t pad = 0; pad < g.PadCount; pad++) {
      AddReg(g.PortId, g.PadConfigBase + kPadCfgSize * pad, GpioRegRole::PadDw0, row, pad);
      AddReg(g.PortId, g.PadConfigBase + kPadCfgSize * pad + 4, GpioRegRole::PadDw1, row, pad);
      AddReg(g.PortId, g.PadConfigBase + kPadCfgSize * pad + 8, GpioRegRole::PadDw2, row, pad);
    }
  }
}

Pch::Reg &Pch::Find(GpioRegRole role, uint32_t group, uint32_t index) {
  return const_cast<Reg &>(static_cast<const Pch *>(this)->Find(role, group, index));
}

// Gives the offset a register of this role would have, without checking that it exists. For a
// column the group lacks, the result starts from 0xFFFF, where no register lies, and Find then
// throws.
uint32_t Pch::Offset(GpioRegRole role, const GpioGroupLayout &g, uint32_t index) {
  uint32_t offset = 0;
  switch (role) {
    case GpioRegRole::Ownership:
      offset = g.OwnershipReg + 4 * index;
      break;
    case GpioRegRole::PadDw0:
    case GpioRegRole::PadDw1:
    case GpioRegRole::PadDw2:
      // Relies on the three pad word roles being consecutive in the enumeration. DW2 of pad 3 in a
      // group based at 0x680 is 0x680 + 0x30 + 8 = 0x6B8.
      offset = g.PadConfigBase + kPadCfgSize * index +
               4 * ((unsigned)role - (unsigned)GpioRegRole::PadDw0);
      break;
    default:
      for (const BlockReg &b : kBlockRegs)
        if (b.role == role) offset = g.*b.column + b.stride * index;
  }
  return offset;
}

// Uses the low five bits alone, so callers may pass a full group number or a bare row, as LockBits
// does with the row of a register. The prefix is not compared with the current part.
const GpioGroupLayout &Pch::Group(uint32_t group) const {
  uint32_t row = group & 0x1F;
  if (row >= layout_->size()) throw std::out_of_range("no such GPIO group");
  return (*layout_)[row];
}

const Pch::Reg &Pch::Find(GpioRegRole role, uint32_t group, uint32_t index) const {
  const GpioGroupLayout &g = Group(group);
  auto it = regs_.find(Key(g.PortId, Offset(role, g, index)));
  // The role is compared as well, so an offset that falls on a register of another kind counts as
  // not found.
  if (it == regs_.end() || it->second.role != role) throw std::out_of_range("no such register");
  return it->second;
}

// The inverse of Group: puts the current part's prefix above the row.
uint32_t Pch::GroupNumber(uint32_t row) const {
  const uint32_t prefix = layout_ == &kLayoutLp ? GPIO_GROUP_PREFIX_LP : GPIO_GROUP_PREFIX_H;
  return prefix << GPIO_GROUP_PREFIX_SHIFT | row;
}

uint32_t Pch::BlockCount(uint32_t group) const { return Blocks(Group(group)); }

uint64_t Pch::Address(GpioRegRole role, uint32_t group, uint32_t index) const {
  // Called for its exception: an address is given out for an existing register and not for a hole.
  Find(role, group, index);
  const GpioGroupLayout &g = Group(group);
  return PRIVATE_CFG_BASE + ((uint64_t)g.PortId << 16) + Offset(role, g, index);
}

// The input state of DW0 comes from the simulated pin and not from storage, so a stored value with
// that bit set has no influence on what is read.
uint32_t Pch::ReadValue(const Reg &r) const {
  if (r.role != GpioRegRole::PadDw0) return r.value;
  return (r.value & ~PAD_DW0_RX_STATE) | (r.pin ? PAD_DW0_RX_STATE : 0);
}

uint32_t Pch::LockBits(GpioRegRole lockRole, uint32_t row, uint32_t block) const {
  return Find(lockRole, row, block).value;
}

// Changes a lock directly, without a sideband message. Pad 40 is bit 8 of block 1.
void Pch::SetLockBit(GpioRegRole lockRole, uint32_t group, uint32_t pad, bool locked) {
  Reg &r = Find(lockRole, group, pad / kPadsPerBlock);
  uint32_t bit = 1u << (pad % kPadsPerBlock);
  r.value = locked ? (r.value | bit) : (r.value & ~bit);
}

void Pch::SetPinLevel(uint32_t group, uint32_t pad, bool high) {
  Find(GpioRegRole::PadDw0, group, pad).pin = high;
}

// Replaces one four-bit field and leaves the other seven owners alone: pad 10 is in register 1 at
// bits 8 to 11.
void Pch::SetOwner(uint32_t group, uint32_t pad, uint32_t owner) {
  Reg &r = Find(GpioRegRole::Ownership, group, pad / kPadsPerOwnershipReg);
  uint32_t shift = 4 * (pad % kPadsPerOwnershipReg);
  r.value = (r.value & ~(0xFu << shift)) | ((owner & 0xF) << shift);
}

void Pch::SetCfgLock(uint32_t group, uint32_t pad, bool locked) {
  SetLockBit(GpioRegRole::CfgLock, group, pad, locked);
}

void Pch::SetOutputLock(uint32_t group, uint32_t pad, bool locked) {
  SetLockBit(GpioRegRole::OutputLock, group, pad, locked);
}

bool Pch::CfgLocked(uint32_t group, uint32_t pad) const {
  return (LockBits(GpioRegRole::CfgLock, group, pad / kPadsPerBlock) >> (pad % kPadsPerBlock)) & 1;
}

bool Pch::OutputLocked(uint32_t group, uint32_t pad) const {
  return (LockBits(GpioRegRole::OutputLock, group, pad / kPadsPerBlock) >> (pad % kPadsPerBlock)) &
         1;
}

uint32_t Pch::GroupReg(GpioRegRole role, uint32_t group, uint32_t block) const {
  return Find(role, group, block).value;
}

// Stores the value as it is, past locks and write-one-to-clear, which lets a test raise status
// bits or preset a frozen enable register.
void Pch::SetGroupReg(GpioRegRole role, uint32_t group, uint32_t block, uint32_t value) {
  Find(role, group, block).value = value;
}

uint32_t Pch::PadDw(uint32_t group, uint32_t pad, unsigned word) const {
  return ReadValue(Find((GpioRegRole)((unsigned)GpioRegRole::PadDw0 + word), group, pad));
}

// word must be 0 to 2, as it is added to the DW0 role. Locks do not apply, and the input state bit
// has no effect here; SetPinLevel sets it.
void Pch::SetPadDw(uint32_t group, uint32_t pad, unsigned word, uint32_t value) {
  Find((GpioRegRole)((unsigned)GpioRegRole::PadDw0 + word), group, pad).value = value;
}

void Pch::SetReg(uint8_t port, uint16_t offset, uint32_t value) {
  auto it = regs_.find(Key(port, offset));
  if (it == regs_.end()) throw std::out_of_range("no such register");
  it->second.value = value;
}

bool Pch::HasReg(uint8_t port, uint16_t offset) const {
  return regs_.count(Key(port, offset)) != 0;
}

// Values as a read would return them, pin levels included, keyed by offset from the base of the
// private space.
std::map<uint32_t, uint32_t> Pch::Snapshot() const {
  std::map<uint32_t, uint32_t> out;
  for (auto &[key, r] : regs_) out[key] = ReadValue(r);
  return out;
}

// Hiding is tested first, so a read of the hidden space counts as hidden and not also as stray.
// Both kinds return all ones.
uint64_t Pch::MmioRead(uint64_t address, unsigned width) {
  Touch();
  if (privateCfgHidden) {
    hiddenReads++;
    return WidthMask(width);
  }
  uint64_t off = address - PRIVATE_CFG_BASE;
  // The offset from the base is itself the map key, with the port above bit 16: base + 0x6E0090
  // finds port 0x6E, offset 0x90. Registers answer four-byte accesses at their own start; anything
  // else is stray.
  auto it = regs_.find((uint32_t)off);
  if (width != 4 || it == regs_.end()) {
    strayAccesses++;
    return WidthMask(width);
  }
  return ReadValue(it->second);
}

// Lists the locks now set that restrict a write to this register, each with the bit or bits that
// hold it and the register bits it protects. An empty list means no lock stands in the way.
std::vector<Pch::Guard> Pch::GuardsOf(const Reg &r) const {
  std::vector<Guard> out;
  const uint32_t padBit = 1u << (r.index % kPadsPerBlock), padBlock = r.index / kPadsPerBlock;
  switch (r.role) {
    case GpioRegRole::PadDw0:
      // The configuration lock keeps every bit but the output state; the input state is the pin's.
      if (CfgLocked(r.row, r.index))
        out.push_back({GpioRegRole::CfgLock, padBlock, padBit, ~(PAD_DW0_TX_STATE | PAD_DW0_RX_STATE)});
      // Separate from the configuration lock, and the two masks do not overlap: with the output
      // lock alone the pad can be reconfigured but its output level stays.
      if (OutputLocked(r.row, r.index)) out.push_back({GpioRegRole::OutputLock, padBlock, padBit, PAD_DW0_TX_STATE});
      break;
    case GpioRegRole::PadDw1:
    case GpioRegRole::PadDw2:
      if (CfgLocked(r.row, r.index)) out.push_back({GpioRegRole::CfgLock, padBlock, padBit, ~0u});
      break;
    default:
      if (IsLockedEnable(r.role)) {
        // An enable register and its lock register have one bit per pad in the same places, so the
        // lock value serves as the mask: 0x5 freezes bits 0 and 2.
        uint32_t locked = LockBits(GpioRegRole::CfgLock, r.row, r.index);
        if (locked) out.push_back({GpioRegRole::CfgLock, r.index, locked, locked});
      }
      break;
  }
  return out;
}

// Same address as Address gives, but takes a row known to be valid and skips the check that the
// register exists.
uint64_t Pch::LockAddress(GpioRegRole lock, uint32_t row, uint32_t block) const {
  const GpioGroupLayout &g = (*layout_)[row];
  return PRIVATE_CFG_BASE + ((uint64_t)g.PortId << 16) + Offset(lock, g, block);
}

uint64_t Pch::MmioPeek(uint64_t address, unsigned width) {
  if (privateCfgHidden) return WidthMask(width);
  auto it = regs_.find((uint32_t)(address - PRIVATE_CFG_BASE));
  if (width != 4 || it == regs_.end()) return WidthMask(width);
  return ReadValue(it->second);
}

// Applies a module's write under the hardware's rules: it builds a mask of writable bits, merges
// the new value through it and reports to onLockedWrite what the locks held back.
void Pch::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Touch();
  if (privateCfgHidden) {
    hiddenWrites++;
    return;
  }
  uint64_t off = address - PRIVATE_CFG_BASE;
  auto it = regs_.find((uint32_t)off);
  if (width != 4 || it == regs_.end()) {
    strayAccesses++;
    return;
  }
  Reg &r = it->second;
  uint32_t v = (uint32_t)value;
  if (IsStatus(r.role)) {
    // Writing 0x5 over a status of 0xF leaves 0xA. Locks play no part, so this returns before they
    // are looked up.
    r.value &= ~v;  // write one to clear
    return;
  }
  uint32_t writable = ~0u;
  const bool lockRegister = r.role == GpioRegRole::CfgLock || r.role == GpioRegRole::OutputLock;
  // Ownership belongs to the platform; locks change only by sideband message.
  if (lockRegister || r.role == GpioRegRole::Ownership) writable = 0;
  if (r.role == GpioRegRole::PadDw0) writable = ~PAD_DW0_RX_STATE;
  const std::vector<Guard> guards = GuardsOf(r);
  // Refused bits keep their old value without an error to the writer, while the remaining bits of
  // the same write take effect.
  for (const Guard &g : guards) writable &= ~g.guarded;
  const uint32_t before = r.value;
  r.value = (r.value & ~writable) | (v & writable);
  if (!onLockedWrite) return;
  // One report per active lock, even if the write changed nothing it protects. Guarded bits still
  // hold their old value here, so the last field, the difference between written and stored, shows
  // exactly the bits the write tried to change.
  for (const Guard &g : guards)
    onLockedWrite({LockAddress(g.lock, r.row, g.block), g.lockBits, TraceKind::MmioWrite, address, width, before, v,
                   r.value, g.guarded, (v ^ r.value) & g.guarded});
  // A lock register has no guards of its own, so it is reported here as its own lock with all bits
  // protected. Ownership writes are dropped without a report.
  if (lockRegister)
    onLockedWrite({address, r.value, TraceKind::MmioWrite, address, width, before, v, r.value, ~0u, v ^ r.value});
}

std::vector<LockRegister> Pch::Locks() const {
  std::vector<LockRegister> out;
  for (auto &[key, r] : regs_) {
    if (r.role != GpioRegRole::CfgLock && r.role != GpioRegRole::OutputLock) continue;
    const RegisterLayout &layout = GpioRoleLayout(r.role).front();
    if (layout.role != RegisterRole::Lock) continue;
    char name[96];
    // The range is that of the register's 32 bits, not of the pads the group has: block 0 of a
    // 15-pad group still reads "pads 0-31".
    std::snprintf(name, sizeof name, "GPIO group 0x%04X %s, pads %u-%u", GroupNumber(r.row), layout.name,
                  r.index * kPadsPerBlock, r.index * kPadsPerBlock + 31);
    out.push_back({name, TraceKind::MmioRead, PRIVATE_CFG_BASE + key, layout.width, r.value, true,
                   r.index * kPadsPerBlock});
  }
  return out;
}

// Returns all ones for an unknown register. Larger offsets are refused first because they would
// run into the port part of the key. Unlike the memory-mapped path, messages get through while the
// private space is hidden.
uint32_t Pch::SidebandRead(uint8_t port, uint64_t offset) {
  if (offset > 0xFFFF) return 0xFFFFFFFF;
  auto it = regs_.find(Key(port, (uint32_t)offset));
  return it == regs_.end() ? 0xFFFFFFFF : ReadValue(it->second);
}

// The way a module changes locks. The data replaces the whole register, so a sender must include
// the bits it wants kept: 0x1 written over 0x6 locks pad 0 and unlocks pads 1 and 2.
void Pch::SidebandLockWrite(uint8_t port, uint64_t offset, uint32_t data) {
  auto it = offset > 0xFFFF ? regs_.end() : regs_.find(Key(port, (uint32_t)offset));
  if (it == regs_.end() ||
      (it->second.role != GpioRegRole::CfgLock && it->second.role != GpioRegRole::OutputLock)) {
    // The bridge has already set its completion status to 0 by now, so this counter is what shows
    // that the message had no effect.
    unhandledMessages++;
    return;
  }
  it->second.value = data;
}

// ---- Register descriptions ----

const std::vector<RegisterLayout> &SidebandBridge::Registers() const {
  // Built once and shared by all bridges: the standard PCI header registers followed by the
  // sideband ones. It serves descriptions only; the behaviour is in the access methods.
  static const std::vector<RegisterLayout> kRegs = [] {
    std::vector<RegisterLayout> r = PciType0Registers();
    r.push_back({SB_ADDRESS_REG,
                 4,
                 "sideband address",
                 {{"OFFSET", SB_ADDRESS_OFFSET_LOW_MASK}, {"PORT", 0xFFull << SB_ADDRESS_PORT_SHIFT}}});
    r.push_back({SB_DATA_REG, 4, "sideband data", {}});
    r.push_back({SB_STATUS_REG,
                 2,
                 "sideband status",
                 {{"BUSY", SB_STATUS_BUSY},
                  {"COMPLETION", SB_STATUS_COMPLETION},
                  {"OPCODE", 0xFFull << SB_STATUS_OPCODE_SHIFT}}});
    r.push_back({SB_ROUTING_REG, 2, "sideband routing", {{"BYTE_ENABLES", SB_ROUTING_ALL_BYTES}}});
    r.push_back({SB_ADDRESS_HIGH_REG, 4, "sideband address high", {}});
    return r;
  }();
  return kRegs;
}

namespace {

// Indexed by the value of the role, so the entries must stay in the order of the GpioRegRole
// enumerators, and a new role needs its entry at the same position.
const std::vector<RegisterLayout> &GpioRoleLayout(GpioRegRole role) {
  // One layout per role, at offset 0: the PCH finds the register itself.
  static const std::vector<RegisterLayout> kByRole[] = {
      {{0, 4, "pad ownership", {}}},
      {{0, 4, "host mode", {}}},
      {{0, 4, "IRQ status", {}}},
      {{0, 4, "IRQ enable", {}}},
      {{0, 4, "GPE status", {}}},
      {{0, 4, "GPE enable", {}}},
      {{0, 4, "SMI status", {}}},
      {{0, 4, "SMI enable", {}}},
      {{0, 4, "NMI status", {}}},
      {{0, 4, "NMI enable", {}}},
      {{0, 4, "configuration lock", {}, RegisterRole::Lock}},
      {{0, 4, "output lock", {}, RegisterRole::Lock}},
      {{0,
        4,
        "DW0",
        {{"RESET", PAD_DW0_RESET_MASK},
         {"INPUT_OVERRIDE", PAD_DW0_INPUT_OVERRIDE},
         {"EVENT", PAD_DW0_EVENT_MASK},
         {"INVERT", PAD_DW0_INVERT},
         {"ROUTE", PAD_DW0_ROUTE_MASK},
         {"MODE", PAD_DW0_MODE_MASK},
         {"DIRECTION", PAD_DW0_DIRECTION_MASK},
         {"RX_STATE", Pch::PAD_DW0_RX_STATE},
         {"TX_STATE", Pch::PAD_DW0_TX_STATE}}}},
      {{0, 4, "DW1", {{"TERMINATION", PAD_DW1_TERM_MASK}}}},
      {{0, 4, "DW2", {}}},
  };
  return kByRole[(unsigned)role];
}

}  // namespace

// Turns a register's index into the pads it covers, which depends on the role: ownership index 2
// is pads 16-23, lock index 2 is pads 64-95, and DW0 index 2 is pad 2.
std::string Pch::Where(const Reg &r) const {
  const uint32_t group = GroupNumber(r.row);
  char where[64];
  if (IsPadWord(r.role))
    std::snprintf(where, sizeof where, "GPIO group 0x%04X pad %u", group, r.index);
  else if (r.role == GpioRegRole::Ownership)
    std::snprintf(where, sizeof where, "GPIO group 0x%04X pads %u-%u", group,
                  r.index * kPadsPerOwnershipReg, r.index * kPadsPerOwnershipReg + 7);
  else
    std::snprintf(where, sizeof where, "GPIO group 0x%04X pads %u-%u", group,
                  r.index * kPadsPerBlock, r.index * kPadsPerBlock + 31);
  return where;
}

std::shared_ptr<const RegisterRef> Pch::Describe(uint64_t address) {
  // Takes port and offset from the absolute address without subtracting the base, which works as
  // long as the low 24 bits of PRIVATE_CFG_BASE are zero.
  uint32_t port = (uint32_t)(address >> 16) & 0xFF, offset = (uint32_t)address & 0xFFFF;
  // Rounds down to the register's start, so a narrow or unaligned access is still described by
  // name, although MmioRead and MmioWrite treat it as stray.
  auto it = regs_.find(Key(port, offset & ~3u));
  if (it == regs_.end()) return nullptr;
  return MakeRegisterRef(Where(it->second), GpioRoleLayout(it->second.role), offset & 3);
}

}  // namespace sim
