// A firmware image made in a test: one executable section holding the code
// given, no relocations and no map, as the emulator's loader and the
// coverage tool read any other image. For inputs no build makes (huge code,
// every byte a site), where the real images would need rewriting.
#pragma once
#include <cstdint>
#include <vector>

#include "host/le.h"
#include "host/pe_image.h"

namespace testsupport {

// A PE32+ (MACHINE_X64) or PE32 (MACHINE_I386) EFI boot-service driver whose
// .text at RVA 0x1000 holds `code`; the entry point lies `entry` bytes into it.
inline std::vector<uint8_t> SyntheticImage(uint16_t machine, const std::vector<uint8_t> &code, uint32_t entry = 0) {
  const bool plus = machine == host::MACHINE_X64;
  const uint32_t kHeaders = 0x200, kText = 0x1000;
  auto up = [](uint32_t n, uint32_t a) { return (n + a - 1) / a * a; };
  const uint32_t raw = up(uint32_t(code.size()), 0x200);
  const uint16_t optionalSize = plus ? 240 : 224;
  std::vector<uint8_t> f(kHeaders + raw, 0);
  auto put16 = [&](size_t at, uint16_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); };
  put16(0, 0x5A4D);  // MZ
  put32(0x3C, 0x40);
  put32(0x40, 0x00004550);  // PE\0\0
  const size_t coff = 0x44, opt = coff + 20;
  put16(coff, machine);
  put16(coff + 2, 1);
  put16(coff + 16, optionalSize);
  put16(coff + 18, 0x0022);  // executable, large-address aware
  put16(opt, plus ? 0x20B : 0x10B);
  put32(opt + 4, raw);  // SizeOfCode
  put32(opt + 16, kText + entry);
  put32(opt + 20, kText);
  if (plus) put32(opt + 24, 0x10000000);
  else put32(opt + 28, 0x10000000);
  put32(opt + 32, 0x1000);
  put32(opt + 36, 0x200);
  put32(opt + 56, kText + up(uint32_t(code.size()), 0x1000));
  put32(opt + 60, kHeaders);
  put16(opt + 68, host::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  put32(opt + (plus ? 108 : 92), 16);  // NumberOfRvaAndSizes
  const size_t section = opt + optionalSize;
  const char name[8] = {'.', 't', 'e', 'x', 't'};
  for (size_t i = 0; i < 8; i++) f[section + i] = uint8_t(name[i]);
  put32(section + 8, uint32_t(code.size()));
  put32(section + 12, kText);
  put32(section + 16, raw);
  put32(section + 20, kHeaders);
  put32(section + 36, host::SCN_CNT_CODE | host::SCN_MEM_EXECUTE | 0x40000000);  // code, execute, read
  std::copy(code.begin(), code.end(), f.begin() + kHeaders);
  return f;
}

}  // namespace testsupport
