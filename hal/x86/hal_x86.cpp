// x86 back-end of the hardware seam: one instruction per access, volatile so
// that the compiler never merges, repeats or drops a device access.
#include "hal/hal.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
void MmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
void MmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
void MmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }

void ReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }

UINTN ReadFlags() {
  UINTN Flags;
  __asm__ __volatile__("pushf\n\tpop %0" : "=r"(Flags) : : "memory");
  return Flags;
}

void DisableInterrupts() { __asm__ __volatile__("cli" : : : "memory"); }
void EnableInterrupts() { __asm__ __volatile__("sti" : : : "memory"); }
void CpuPause() { __asm__ __volatile__("pause" : : : "memory"); }
