// Super I/O controller on index/data ports 0x2E/0x2F. Its configuration
// registers answer only in configuration mode, entered by writing the key 0x87
// twice to the index port and left by writing 0xAA.
#pragma once
#include <array>
#include <cstdint>
#include <map>

#include "pei/super_io.h"
#include "sim/locks.h"
#include "sim/machine.h"

namespace sim {

class SuperIo : public IoDevice {
 public:
  static constexpr uint16_t kIndexPort = SIO_INDEX_PORT;
  static constexpr uint16_t kDataPort = SIO_DATA_PORT;

  explicit SuperIo(Machine &machine);

  uint32_t IoRead(uint16_t port, unsigned width) override;
  // Reading the configuration registers changes nothing.
  uint32_t IoPeek(uint16_t port, unsigned width) override { return IoRead(port, width); }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::shared_ptr<const RegisterRef> Describe(uint16_t port) override;

  // Register of a logical device, for tests and reports.
  uint8_t &Reg(uint8_t ldn, uint8_t reg) { return ldnRegs_[ldn][reg]; }
  bool inConfigMode() const { return configMode_; }
  uint8_t selectedLdn() const { return ldn_; }

  // Outside configuration mode the registers are locked: the lock, at the
  // index port its keys go to, reads 1 while locked.
  LockRegister Lock() const;
  // Told of every write the lock turns away: to the data port, or a value
  // other than the enter key to the index port.
  LockedWriteObserver onLockedWrite;

 private:
  bool configMode_ = false;
  unsigned keys_ = 0;
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  void TurnedAway(uint16_t port, uint8_t value);
  std::map<uint8_t, std::array<uint8_t, 256>> ldnRegs_;
};

}  // namespace sim
