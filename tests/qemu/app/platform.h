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

UINT64 ReadTsc();
void IoWrite16(UINT16 Port, UINT16 Value);
