#include "sim/pm_timer.h"

namespace sim {

PmTimer::PmTimer(Machine &machine) { machine.MapIo(kPort, kPort + 3, this); }

uint32_t PmTimer::IoRead(uint16_t port, unsigned width) {
  reads++;
  if (absent) return 0xFFFFFFFF;
  uint32_t value = (upperBits << 24) | (count & kMask);
  count = (count + advancePerRead) & kMask;
  return value;
}

}  // namespace sim
