// ACPI power-management timer: a free-running 24-bit count at I/O port 0x1808
// that wraps from 0xFFFFFF to 0. The simulated count advances by a set amount
// on each read, so a wait's length is counted in reads.
#pragma once
#include <cstdint>

#include "dxe/common/dxe_startup.h"
#include "sim/machine.h"

namespace sim {

class PmTimer : public IoDevice {
 public:
  static constexpr uint16_t kPort = PM_TIMER_PORT;
  static constexpr uint32_t kMask = 0xFFFFFF;

  explicit PmTimer(Machine &machine);

  uint32_t IoRead(uint16_t port, unsigned width) override;
  uint32_t IoPeek(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t, unsigned, uint32_t) override {}
  std::shared_ptr<const RegisterRef> Describe(uint16_t port) override;

  uint32_t count = 0;            // value of the next read (low 24 bits)
  uint32_t advancePerRead = 1;   // ticks added after each read; 0 = stuck
  uint32_t upperBits = 0;        // reported in bits 24-31 of every read
  bool absent = false;           // reads all ones
  uint64_t reads = 0;
};

}  // namespace sim
