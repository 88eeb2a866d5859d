#include "sim/pm_timer.h"

namespace sim {

PmTimer::PmTimer(Machine &machine) { machine.MapIo(kPort, kPort + 3, this); }

uint32_t PmTimer::IoRead(uint16_t port, unsigned width) {
  reads++;
  if (absent) return 0xFFFFFFFF;
  uint32_t value = (upperBits << 24) | (count & kMask);
  count = (count + advancePerRead) & kMask;
  // A narrower read at a higher port sees the upper byte lanes of the register.
  return value >> ((port - kPort) * 8);
}

uint32_t PmTimer::IoPeek(uint16_t port, unsigned) {
  if (absent) return 0xFFFFFFFF;
  return ((upperBits << 24) | (count & kMask)) >> ((port - kPort) * 8);
}

std::shared_ptr<const RegisterRef> PmTimer::Describe(uint16_t port) {
  static const std::vector<RegisterLayout> kRegs = {{0, 4, "count", {{"COUNT", kMask}}}};
  return MakeRegisterRef("PM timer", kRegs, port - kPort);
}

}  // namespace sim
