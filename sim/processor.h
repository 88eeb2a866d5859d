// What the instructions the hardware seam stands for do to the machine's
// processor state, in one place for both back-ends: the host seam
// (hal/sim/hal_sim.cpp) runs these for a host build's calls, the emulator
// (sim/emu/sites.h, cpu.cpp) for the same instructions in an image. Each one
// is traced alike, so the two back-ends' traces compare entry for entry.
#pragma once
#include <cstdint>

#include "sim/machine.h"

namespace sim::processor {

constexpr uint32_t kInterruptFlag = 1u << 9;  // EFLAGS.IF

// CLI
inline void Cli(Machine &m) {
  m.TraceInstruction("DisableInterrupts");
  if (m.interruptsEnabled) m.interruptFlagChanges++;
  m.interruptsEnabled = false;
}

// STI
inline void Sti(Machine &m) {
  m.TraceInstruction("EnableInterrupts");
  if (!m.interruptsEnabled) m.interruptFlagChanges++;
  m.interruptsEnabled = true;
}

// PUSHF: the flags as the machine keeps them, IF and the bit that is always set.
inline uint32_t Pushf(Machine &m) {
  m.flagsReads++;
  m.TraceInstruction("ReadFlags");
  return 0x2 | (m.interruptsEnabled ? kInterruptFlag : 0);
}

// SIDT
struct Idtr {
  uint64_t base;
  uint16_t limit;
};
inline Idtr Sidt(Machine &m) {
  m.TraceInstruction("ReadIdtr");
  return {m.idtBase, m.idtLimit};
}

// PAUSE, `count` of them: time spent, nothing else; counted, not traced.
inline void Pause(Machine &m, uint64_t count = 1) { m.pauseCount += count; }

}  // namespace sim::processor
