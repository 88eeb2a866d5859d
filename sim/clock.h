// Virtual time of a simulated boot: a deterministic clock in nanoseconds,
// advanced by a fixed cost model rather than by the host's speed, so that one
// board and one set of modules give the same times on every run and machine.
//
// The cost model: guest instructions at a nominal 1,000 million a second, a
// fixed latency for each device access by the bus it crosses, and a fixed cost
// for each firmware service call. Host code (the simulated cores and
// producers, a host build's module code) costs nothing of its own: a host
// build's clock counts device accesses and service calls only.
#pragma once
#include <cstdint>

namespace sim {

namespace cost {
inline constexpr uint64_t kInstructionNs = 1;     // one guest instruction
inline constexpr uint64_t kPortIoNs = 1000;       // IN or OUT, to any port
inline constexpr uint64_t kMemoryNs = 250;        // a memory-mapped device register
inline constexpr uint64_t kConfigNs = 500;        // PCI configuration space through the ECAM window
inline constexpr uint64_t kServiceCallNs = 1000;  // a call of a PEI or DXE service, PPI or protocol the platform provides
}  // namespace cost

// The bus an access crosses, which sets its latency.
enum class Bus { Io, Memory, Config };

constexpr uint64_t AccessNs(Bus bus) {
  return bus == Bus::Io ? cost::kPortIoNs : bus == Bus::Config ? cost::kConfigNs : cost::kMemoryNs;
}

// Code whose instructions the machine does not see run (an emulator), asked
// to charge what it ran before the clock is read.
class InstructionSource {
 public:
  virtual ~InstructionSource() = default;
  virtual void CatchUp() = 0;
};

struct Clock {
  uint64_t now = 0;  // ns since the boot began
  InstructionSource *instructions = nullptr;

  // The time, with the instructions run so far charged.
  uint64_t Now() {
    if (instructions) instructions->CatchUp();
    return now;
  }
};

}  // namespace sim
