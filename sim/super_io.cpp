#include "sim/super_io.h"

namespace sim {

SuperIo::SuperIo(Machine &machine) { machine.MapIo(kIndexPort, kDataPort, this); }

uint32_t SuperIo::IoRead(uint16_t port, unsigned) {
  if (!configMode_) return 0xFF;
  if (port == kIndexPort) return index_;
  if (index_ == 0x07) return ldn_;
  return ldnRegs_[ldn_][index_];
}

void SuperIo::IoWrite(uint16_t port, unsigned, uint32_t value) {
  uint8_t v = (uint8_t)value;
  if (port == kIndexPort) {
    if (!configMode_) {
      // Two consecutive enter keys unlock the configuration registers.
      if (v != 0x87) TurnedAway(port, v);
      keys_ = (v == 0x87) ? keys_ + 1 : 0;
      if (keys_ >= 2) {
        configMode_ = true;
        keys_ = 0;
      }
      return;
    }
    if (v == 0xAA) {
      configMode_ = false;
      return;
    }
    index_ = v;
    return;
  }
  if (!configMode_) {
    TurnedAway(port, v);
    return;
  }
  if (index_ == 0x07)
    ldn_ = v;
  else
    ldnRegs_[ldn_][index_] = v;
}

LockRegister SuperIo::Lock() const {
  return {"Super I/O configuration lock", TraceKind::IoRead, kIndexPort, 1, configMode_ ? 0u : 1u};
}

void SuperIo::TurnedAway(uint16_t port, uint8_t value) {
  if (onLockedWrite) onLockedWrite({kIndexPort, 1, TraceKind::IoWrite, port, 1, 0, value, 0, 0xFF, 0xFF});
}

std::shared_ptr<const RegisterRef> SuperIo::Describe(uint16_t port) {
  static const std::vector<RegisterLayout> kPorts = {
      {0, 1, "index", {}},
      {kDataPort - kIndexPort, 1, "data", {}},
  };
  return MakeRegisterRef("Super I/O", kPorts, port - kIndexPort);
}

}  // namespace sim
