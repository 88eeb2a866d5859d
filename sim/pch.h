// The PCH as the GPIO services see it: the LPC/eSPI controller's device ID at
// 00:1F.0, the sideband bridge at 00:1F.1, and the private configuration space
// at 0xFD000000 with every GPIO community of the fitted series. The model keeps
// the hardware's rules: a pad's configuration lock freezes its configuration
// words (all but the output state) and its interrupt enables, its output lock
// freezes the output state, the input state follows the pin, and the lock
// registers change only through a sideband message.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "gpio/sideband.h"
#include "sim/locks.h"
#include "sim/machine.h"
#include "sim/pci.h"

namespace sim {

// Which PCH the board carries. An unrecognised part and a part whose LPC/eSPI
// function does not answer keep the H series' GPIO communities.
enum class PchPart { H, LP, Unrecognised, Absent };

// One GPIO group as the silicon lays it out, in the order of the group tables.
struct GpioGroupLayout {
  uint16_t PortId, OwnershipReg, HostModeReg, IrqStatusReg, IrqEnableReg, GpeStatusReg,
      GpeEnableReg, SmiStatusReg, SmiEnableReg, NmiStatusReg, NmiEnableReg, CfgLockReg,
      OutputLockReg, PadConfigBase, PadCount;
};
const std::vector<GpioGroupLayout> &GpioLayoutH();
const std::vector<GpioGroupLayout> &GpioLayoutLp();

enum class GpioRegRole {
  Ownership,
  HostMode,
  IrqStatus,
  IrqEnable,
  GpeStatus,
  GpeEnable,
  SmiStatus,
  SmiEnable,
  NmiStatus,
  NmiEnable,
  CfgLock,
  OutputLock,
  PadDw0,
  PadDw1,
  PadDw2,
};

class Pch;

class LpcController : public PciFunction {
 public:
  explicit LpcController(Pch &pch);
  uint32_t CfgRead(uint16_t offset, unsigned width) override;
  uint32_t CfgPeek(uint16_t offset, unsigned width) override;
  void CfgWrite(uint16_t offset, unsigned width, uint32_t value) override;
  bool present = true;
  uint64_t accessesWhileAbsent = 0;  // reads (all ones) and writes that found no controller

 private:
  Pch &pch_;
};

class SidebandBridge : public PciFunction {
 public:
  // Offsets in the bridge's configuration space, from the GPIO services' header.
  static constexpr uint16_t SB_ADDRESS_REG = ::SB_ADDRESS_REG & 0xFFF;
  static constexpr uint16_t SB_DATA_REG = ::SB_DATA_REG & 0xFFF;
  static constexpr uint16_t SB_STATUS_REG = ::SB_STATUS_REG & 0xFFF;
  static constexpr uint16_t SB_ROUTING_REG = ::SB_ROUTING_REG & 0xFFF;
  static constexpr uint16_t SB_ADDRESS_HIGH_REG = ::SB_ADDRESS_HIGH_REG & 0xFFF;
  static constexpr uint16_t SB_STATUS_BUSY = ::SB_STATUS_BUSY;
  static constexpr uint16_t SB_STATUS_COMPLETION = SB_STATUS_COMPLETION_MASK
                                                   << SB_STATUS_COMPLETION_SHIFT;
  static constexpr uint64_t kForever = UINT64_MAX;

  explicit SidebandBridge(Pch &pch);
  uint32_t CfgRead(uint16_t offset, unsigned width) override;
  uint32_t CfgPeek(uint16_t offset, unsigned width) override;
  void CfgWrite(uint16_t offset, unsigned width, uint32_t value) override;
  const std::vector<RegisterLayout> &Registers() const override;

  // Back end for tests.
  void Reset();  // idle, registers cleared, nothing queued or recorded
  bool present = true;
  // Busy with some other agent's message for this many status reads (kForever: stuck).
  void BusyFor(uint64_t statusReads) { busyReadsLeft_ = statusReads; }
  // Status reads that show busy after each start (kForever: never completes).
  uint64_t busyAfterStart = 0;
  // Completion status (0-3) of the next messages, in order; 0 once the queue is empty.
  void QueueCompletion(uint8_t status) { completions_.push_back(status); }

  struct Message {
    uint8_t port;
    uint64_t offset;
    uint8_t opcode;
    uint32_t data;  // SB_DATA_REG at the start
    uint16_t routing;
    uint8_t completion;
    unsigned number;  // 1 for the first message the bridge took, 2 for the next, ...
  };
  std::vector<Message> messages;  // completed messages, in order
  unsigned starts = 0;            // busy bit written, counting starts while busy
  uint64_t statusReads = 0;
  unsigned startsWhileBusy = 0;
  // Reads and writes that found no bridge (absent: reads all ones).
  uint64_t accessesWhileAbsent = 0;
  bool busy() const { return busyReadsLeft_ != 0; }
  // The message started and not yet completed, if any.
  std::optional<Message> InFlight() const;
  // Messages the bridge took so far, completed or not.
  unsigned Taken() const { return starts - startsWhileBusy; }

  // A run of status reads that all found the bridge busy, as a driver waiting
  // on it saw it. It ends at the first read that finds it idle, or at the
  // first other access to the bridge (the driver stopped waiting).
  struct BusySpell {
    uint64_t reads = 0;
    bool followsStart = false;        // it began right after a start: the wait for that message
    std::optional<Message> carrying;  // the message in flight as it began; none: busy for another agent
    unsigned taken = 0;               // messages the bridge had taken as it began
    bool endedIdle = false;           // a status read found the bridge idle
  };
  std::vector<BusySpell> busySpells;

 private:
  void Start();
  void Finish();
  void OtherAccess();
  Pch &pch_;
  uint64_t busyReadsLeft_ = 0;
  bool inFlight_ = false;
  Message current_{};
  std::deque<uint8_t> completions_;
  bool spellOpen_ = false;
  bool lastWasStart_ = false;
};

class Pch : public MmioDevice {
 public:
  static constexpr uint64_t PRIVATE_CFG_BASE = 0xFD000000;
  static constexpr uint64_t kPrivateCfgSize = 0x01000000;
  static constexpr uint32_t PAD_DW0_TX_STATE = 1u << 0;
  static constexpr uint32_t PAD_DW0_RX_STATE = 1u << 1;
  static constexpr uint16_t kDeviceIdH = 0x4385;
  static constexpr uint16_t kDeviceIdLp = 0xA082;
  static constexpr uint16_t kDeviceIdUnrecognised = 0x7A85;

  Pch(Machine &machine, PciExpressWindow &pci, PchPart part = PchPart::H);

  // Back end for tests. Groups are given by group number (the row in its low
  // five bits), pads by their index in the group.
  void SetPart(PchPart part);  // device ID and GPIO layout; every register and the bridge reset
  void SetDeviceId(uint16_t id) { lpc.Set(2, 2, id); }
  void SetPinLevel(uint32_t group, uint32_t pad, bool high);
  void SetOwner(uint32_t group, uint32_t pad, uint32_t owner);
  void SetCfgLock(uint32_t group, uint32_t pad, bool locked);
  void SetOutputLock(uint32_t group, uint32_t pad, bool locked);
  bool CfgLocked(uint32_t group, uint32_t pad) const;
  bool OutputLocked(uint32_t group, uint32_t pad) const;
  // Register values without the access rules.
  uint32_t GroupReg(GpioRegRole role, uint32_t group, uint32_t block) const;
  void SetGroupReg(GpioRegRole role, uint32_t group, uint32_t block, uint32_t value);
  uint32_t PadDw(uint32_t group, uint32_t pad, unsigned word) const;
  void SetPadDw(uint32_t group, uint32_t pad, unsigned word, uint32_t value);
  // Bus address of a register of the fitted layout; throws std::out_of_range
  // for a register the group does not have.
  uint64_t Address(GpioRegRole role, uint32_t group, uint32_t block) const;
  void SetReg(uint8_t port, uint16_t offset, uint32_t value);
  bool HasReg(uint8_t port, uint16_t offset) const;
  // Every register by port << 16 | offset, pad DW0 with its input state.
  std::map<uint32_t, uint32_t> Snapshot() const;
  const std::vector<GpioGroupLayout> &Layout() const { return *layout_; }
  // The group number of a row of the layout (0x080F for row 15 of the H
  // series), and how many blocks of 32 pads a group has.
  uint32_t GroupNumber(uint32_t row) const;
  uint32_t BlockCount(uint32_t group) const;

  // The private configuration space does not decode: reads give all ones and
  // writes go nowhere, as on a part whose sideband endpoint is hidden.
  bool privateCfgHidden = false;
  uint64_t hiddenReads = 0, hiddenWrites = 0;  // accesses that met it hidden

  // The GPIO lock registers of the fitted layout (every group's configuration
  // and output locks, each block of 32 pads), in address order, as their
  // register descriptions classify them (RegisterRole::Lock):
  // "GPIO group 0x080F configuration lock, pads 0-31".
  std::vector<LockRegister> Locks() const;
  // Told of every memory write that set lock bits guard (and of every memory
  // write to a lock register), after the PCH has taken it.
  LockedWriteObserver onLockedWrite;

  // Called on every access to any PCH function or register.
  std::function<void()> onAccess;
  // Accesses that reached no register, or not as one aligned 32-bit access.
  uint64_t strayAccesses = 0;
  // Successful sideband writes that addressed no lock register.
  unsigned unhandledMessages = 0;

  LpcController &lpc;
  SidebandBridge &bridge;

  uint64_t MmioRead(uint64_t address, unsigned width) override;
  uint64_t MmioPeek(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override;
  std::shared_ptr<const RegisterRef> Describe(uint64_t address) override;

 private:
  friend class LpcController;
  friend class SidebandBridge;
  struct Reg {
    GpioRegRole role;
    uint32_t row;
    uint32_t index;  // block, ownership register or pad
    uint32_t value = 0;
    bool pin = false;
  };
  static uint32_t Key(uint32_t port, uint32_t offset) { return port << 16 | offset; }
  void Touch() {
    if (onAccess) onAccess();
  }
  void Build();
  static uint32_t Offset(GpioRegRole role, const GpioGroupLayout &g, uint32_t index);
  const GpioGroupLayout &Group(uint32_t group) const;
  void AddReg(uint16_t port, uint32_t offset, GpioRegRole role, uint32_t row, uint32_t index);
  Reg &Find(GpioRegRole role, uint32_t group, uint32_t index);
  const Reg &Find(GpioRegRole role, uint32_t group, uint32_t index) const;
  uint32_t ReadValue(const Reg &r) const;
  uint32_t LockBits(GpioRegRole lockRole, uint32_t row, uint32_t block) const;
  // The set lock bits that guard bits of r now: which lock, its bits, and the bits of r they keep.
  struct Guard {
    GpioRegRole lock;
    uint32_t block;
    uint32_t lockBits;
    uint32_t guarded;
  };
  std::vector<Guard> GuardsOf(const Reg &r) const;
  uint64_t LockAddress(GpioRegRole lock, uint32_t row, uint32_t block) const;
  // "GPIO group 0x080F pad 1", "GPIO group 0x080F pads 0-31": where a register belongs.
  std::string Where(const Reg &r) const;
  void SetLockBit(GpioRegRole lockRole, uint32_t group, uint32_t pad, bool locked);
  // Sideband targets.
  uint32_t SidebandRead(uint8_t port, uint64_t offset);
  void SidebandLockWrite(uint8_t port, uint64_t offset, uint32_t data);

  const std::vector<GpioGroupLayout> *layout_;
  std::map<uint32_t, Reg> regs_;
};

}  // namespace sim
