// What the test application needs from the emulated machine itself: the debug
// console it reports on, the fw_cfg device it takes its orders from, legacy
// PCI configuration cycles and the time-stamp counter.
#pragma once
#include "uefi/base.h"

// Reports, one "key=value" line each, on the debug console port.
void ConsoleWrite(const char *Text);
void ReportHex(const char *Key, UINT64 Value);
void ReportDec(const char *Key, UINT64 Value);
void ReportText(const char *Key, const char *Value);
void ReportBytes(const char *Key, const UINT8 *Bytes, UINTN Count);

// Small text helpers for building keys and values.
class TextBuffer {
 public:
  TextBuffer &Add(const char *Text);
  TextBuffer &Hex(UINT64 Value);
  TextBuffer &Dec(UINT64 Value);
  TextBuffer &Char(char C);
  const char *Get() const { return Buf; }
  void Clear() { Len = 0; Buf[0] = 0; }
  bool Empty() const { return Len == 0; }

 private:
  char Buf[512] = {};
  UINTN Len = 0;
};

bool TextEqual(const char *A, const char *B);
UINTN TextLength(const char *A);

// Copies the fw_cfg file Name into Buffer (NUL-terminated); false if absent.
bool FwCfgReadFile(const char *Name, char *Buffer, UINTN Capacity);

// Configuration cycles through ports 0xCF8/0xCFC: independent of where the
// memory-mapped window currently lies.
UINT32 LegacyPciRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register);
void LegacyPciWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register, UINT32 Value);

// q35 host bridge: PCIEXBAR, base in bits 31-26, length in bits 2-1, enable bit 0.
constexpr UINT32 MCH_PCIEXBAR = 0x60;

// The ivshmem device the runners attach at this bus-0 device number stands in
// for the PCH private configuration space of the GPIO community (port 0x6A).
constexpr UINT32 PCR_IVSHMEM_DEVICE = 0x10;
constexpr UINT32 PCR_WINDOW_BASE = 0xFD6A0000;

constexpr UINT32 IVSHMEM_ID = 0x11101AF4;
constexpr UINT32 IVSHMEM_BAR2 = 0x18;  // 64-bit memory BAR: the shared memory

// Places the 64-bit memory BAR of the ivshmem device at Base; false if the
// device is not there.
bool PlaceIvshmem(UINT32 Device, UINT32 Base);

UINT64 ReadTsc();
void IoWrite16(UINT16 Port, UINT16 Value);
