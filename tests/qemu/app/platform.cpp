/*
 * Drives the emulated machine through I/O ports: text goes out byte by byte to the debug console,
 * files stream in from fw_cfg, and PCI registers are reached through an address port and a data
 * port. The Report functions format their value in a local TextBuffer and pass it to ReportLine,
 * which writes the finished line. The fw_cfg and PCI devices remember the last selection, so the
 * selector or address write has to come directly before the data accesses that rely on it.
 */
#include "platform.h"

#include "board/pci_address.h"

#include "hal/hal.h"

namespace {

// QEMU's isa-debugcon: every byte written to the port lands in the host file.
constexpr UINT16 DEBUG_CONSOLE_PORT = 0xE9;

// fw_cfg: a 16-bit selector write, then the item streams out of the data port.
constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_FILE_DIR = 0x19;
constexpr UINTN FW_CFG_NAME_SIZE = 56;

constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000;

// Consumes Bytes bytes of the selected item, most significant first: 00 00 01 02 gives 0x102.
UINT32 FwCfgReadBigEndian(UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN I = 0; I < Bytes; I++) Value = (Value << 8) | IoRead8(FW_CFG_DATA_PORT);
  return Value;
}

UINT32 LegacyPciAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  // Registers are addressed as whole dwords, so 0x1A selects 0x18. Bus 0, device 0x10, register 4
  // gives 0x80008004.
  return PCI_CONFIG_ENABLE | Bus << 16 | Device << 11 | Function << 8 | (Register & 0xFC);
}

}  // namespace

void IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

UINT64 ReadTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (UINT64)High << 32 | Low;
}

void ConsoleWrite(const char *Text) {
  for (; *Text; Text++) IoWrite8(DEBUG_CONSOLE_PORT, (UINT8)*Text);
}

TextBuffer &TextBuffer::Char(char C) {
  // One byte stays reserved for the terminator: 511 characters fit, and further ones are dropped.
  if (Len + 1 < sizeof(Buf)) {
    Buf[Len++] = C;
    Buf[Len] = 0;
  }
  return *this;
}

TextBuffer &TextBuffer::Add(const char *Text) {
  for (; Text && *Text; Text++) Char(*Text);
  return *this;
}

TextBuffer &TextBuffer::Hex(UINT64 Value) {
  char Digits[16];
  int N = 0;
  // Digits come out lowest first and are then emitted backwards. Testing after the first pass
  // makes zero print as "0".
  do {
    Digits[N++] = "0123456789abcdef"[Value & 0xF];
    Value >>= 4;
  } while (Value);
  while (N) Char(Digits[--N]);
  return *this;
}

TextBuffer &TextBuffer::Dec(UINT64 Value) {
  // The largest 64-bit value has 20 decimal digits.
  char Digits[20];
  int N = 0;
  do {
    Digits[N++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value);
  while (N) Char(Digits[--N]);
  return *this;
}

static void ReportLine(const char *Key, const TextBuffer &Value) {
  ConsoleWrite(Key);
  ConsoleWrite("=");
  ConsoleWrite(Value.Get());
  ConsoleWrite("\n");
}

void ReportHex(const char *Key, UINT64 Value) {
  TextBuffer T;
  ReportLine(Key, T.Hex(Value));
}

void ReportDec(const char *Key, UINT64 Value) {
  TextBuffer T;
  ReportLine(Key, T.Dec(Value));
}

void ReportText(const char *Key, const char *Value) {
  TextBuffer T;
  // Values stay on one line whatever the firmware hands back.
  for (; Value && *Value; Value++)
    T.Char(*Value >= 0x20 && *Value < 0x7F ? *Value : '?');
  ReportLine(Key, T);
}

void ReportBytes(const char *Key, const UINT8 *Bytes, UINTN Count) {
  TextBuffer T;
  for (UINTN I = 0; I < Count; I++) {
    if (I) T.Char(' ');
    // Hex drops leading zeros, so small bytes are padded: 5 and 0xA0 give "05 a0".
    if (Bytes[I] < 0x10) T.Char('0');
    T.Hex(Bytes[I]);
  }
  ReportLine(Key, T);
}

bool TextEqual(const char *A, const char *B) {
  while (*A && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

UINTN TextLength(const char *A) {
  UINTN N = 0;
  while (A[N]) N++;
  return N;
}

bool FwCfgReadFile(const char *Name, char *Buffer, UINTN Capacity) {
  IoWrite16(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  UINT32 Count = FwCfgReadBigEndian(4);
  for (UINT32 I = 0; I < Count; I++) {
    UINT32 Size = FwCfgReadBigEndian(4);
    UINT16 Select = (UINT16)FwCfgReadBigEndian(2);
    // The reserved field must be read too, or the name would start two bytes early. For the same
    // reason all 56 name bytes are read, however short the name is.
    FwCfgReadBigEndian(2);
    char EntryName[FW_CFG_NAME_SIZE];
    for (UINTN C = 0; C < FW_CFG_NAME_SIZE; C++) EntryName[C] = (char)IoRead8(FW_CFG_DATA_PORT);
    EntryName[FW_CFG_NAME_SIZE - 1] = 0;
    if (!TextEqual(EntryName, Name)) continue;
    IoWrite16(FW_CFG_SELECTOR_PORT, Select);
    UINTN N = 0;
    // Room is kept for the terminator, so Capacity must be at least 1. A longer file is cut short
    // and still returns true.
    for (; N < Size && N + 1 < Capacity; N++) Buffer[N] = (char)IoRead8(FW_CFG_DATA_PORT);
    Buffer[N] = 0;
    return true;
  }
  return false;
}

UINT32 LegacyPciRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, LegacyPciAddress(Bus, Device, Function, Register));
  return IoRead32(PCI_CONFIG_DATA_PORT);
}

void LegacyPciWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register,
                      UINT32 Value) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, LegacyPciAddress(Bus, Device, Function, Register));
  IoWrite32(PCI_CONFIG_DATA_PORT, Value);
}

bool PlaceIvshmem(UINT32 Device, UINT32 Base) {
  if (LegacyPciRead32(0, Device, 0, PCI_ID_OFFSET) != IVSHMEM_ID) return false;
  // The upper half is the status register, where writing ones clears bits; zeros leave it alone.
  UINT32 Command = LegacyPciRead32(0, Device, 0, PCI_COMMAND_OFFSET) & 0xFFFF;
  // Memory decoding is off while the two BAR halves change, so the device never answers at a
  // half-written address.
  LegacyPciWrite32(0, Device, 0, PCI_COMMAND_OFFSET, Command & ~PCI_COMMAND_MEMORY_SPACE);
  LegacyPciWrite32(0, Device, 0, IVSHMEM_BAR2, Base);
  LegacyPciWrite32(0, Device, 0, IVSHMEM_BAR2 + 4, 0);
  LegacyPciWrite32(0, Device, 0, PCI_COMMAND_OFFSET, Command | PCI_COMMAND_MEMORY_SPACE);
  return true;
}
