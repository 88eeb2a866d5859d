// The hardware seam. Module code reaches the processor and devices only
// through these functions; the firmware build links the x86 back-end, the host
// build links the simulated machine. Every call is exactly one access of the
// stated width.
#pragma once
#include "uefi/base.h"

UINT8 IoRead8(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
UINT32 IoRead32(UINT16 Port);
void IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
void MmioWrite8(UINTN Address, UINT8 Value);
void MmioWrite16(UINTN Address, UINT16 Value);
void MmioWrite32(UINTN Address, UINT32 Value);

// Read-modify-write: exactly one read and one write of the stated width, the
// written value returned. Inline, so that they cost no more than the two calls.
inline UINT16 MmioAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData) {
  UINT16 Value = (UINT16)((MmioRead16(Address) & AndData) | OrData);
  MmioWrite16(Address, Value);
  return Value;
}
inline UINT16 MmioOr16(UINTN Address, UINT16 OrData) {
  UINT16 Value = (UINT16)(MmioRead16(Address) | OrData);
  MmioWrite16(Address, Value);
  return Value;
}
inline UINT32 MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  UINT32 Value = (MmioRead32(Address) & AndData) | OrData;
  MmioWrite32(Address, Value);
  return Value;
}

// Interrupt descriptor table register as stored by SIDT.
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINTN Base;
} __attribute__((packed));

void ReadIdtr(IA32_DESCRIPTOR *Idtr);
UINTN ReadFlags();
void DisableInterrupts();
void EnableInterrupts();
void CpuPause();

constexpr UINTN FLAGS_INTERRUPT_ENABLE = 1u << 9;
