// Simulated back-end of the hardware seam: every access goes to the current
// simulated machine, which routes it to a device model and traces it; the
// processor-state instructions act as sim/processor.h says.
#include "hal/hal.h"
#include "sim/machine.h"
#include "sim/processor.h"

using sim::Machine;
namespace processor = sim::processor;

UINT8 IoRead8(UINT16 Port) { return (UINT8)Machine::Current().IoRead(Port, 1); }
void IoWrite8(UINT16 Port, UINT8 Value) { Machine::Current().IoWrite(Port, 1, Value); }
UINT32 IoRead32(UINT16 Port) { return Machine::Current().IoRead(Port, 4); }
void IoWrite32(UINT16 Port, UINT32 Value) { Machine::Current().IoWrite(Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return (UINT8)Machine::Current().MmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)Machine::Current().MmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return (UINT32)Machine::Current().MmioRead(Address, 4); }
void MmioWrite8(UINTN Address, UINT8 Value) { Machine::Current().MmioWrite(Address, 1, Value); }
void MmioWrite16(UINTN Address, UINT16 Value) { Machine::Current().MmioWrite(Address, 2, Value); }
void MmioWrite32(UINTN Address, UINT32 Value) { Machine::Current().MmioWrite(Address, 4, Value); }

void ReadIdtr(IA32_DESCRIPTOR *Idtr) {
  processor::Idtr idtr = processor::Sidt(Machine::Current());
  Idtr->Limit = idtr.limit;
  Idtr->Base = (UINTN)idtr.base;
}

UINTN ReadFlags() {
  static_assert(FLAGS_INTERRUPT_ENABLE == processor::kInterruptFlag);
  return processor::Pushf(Machine::Current());
}

void DisableInterrupts() { processor::Cli(Machine::Current()); }

void EnableInterrupts() { processor::Sti(Machine::Current()); }

void CpuPause() { processor::Pause(Machine::Current()); }
