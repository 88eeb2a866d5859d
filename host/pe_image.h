// PE/COFF and TE images as the firmware build produces them: a reader that
// checks every offset against the file, a relocating loader, and the TE form.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/format_error.h"
#include "host/hex.h"
#include "host/le.h"

namespace host {


constexpr uint16_t MACHINE_I386 = 0x014C;
constexpr uint16_t MACHINE_X64 = 0x8664;
// The other machines UEFI defines images for: listed, not loaded.
constexpr uint16_t MACHINE_IA64 = 0x0200;
constexpr uint16_t MACHINE_EBC = 0x0EBC;
constexpr uint16_t MACHINE_ARM = 0x01C0;
constexpr uint16_t MACHINE_THUMB = 0x01C2;
constexpr uint16_t MACHINE_ARMNT = 0x01C4;
constexpr uint16_t MACHINE_ARM64 = 0xAA64;
constexpr uint16_t MACHINE_RISCV32 = 0x5032;
constexpr uint16_t MACHINE_RISCV64 = 0x5064;
constexpr uint16_t MACHINE_LOONGARCH64 = 0x6264;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t SUBSYSTEM_EFI_ROM = 13;
// Largest module image file read: a module is a few KiB.
constexpr size_t MAX_PE_FILE_BYTES = size_t(16) << 20;
// More sections than a loader takes; also keeps every lookup by RVA short.
constexpr size_t MAX_SECTIONS = 96;
constexpr uint16_t FILE_RELOCS_STRIPPED = 0x0001;

constexpr uint32_t SCN_CNT_CODE = 0x00000020;
constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

enum DirectoryIndex : unsigned {
  DIR_EXPORT = 0,
  DIR_IMPORT = 1,
  DIR_EXCEPTION = 3,
  DIR_BASERELOC = 5,
  DIR_DEBUG = 6,
  DIR_IAT = 12,
  DIR_DELAY_IMPORT = 13,
};

constexpr uint8_t REL_ABSOLUTE = 0;
constexpr uint8_t REL_HIGHLOW = 3;
constexpr uint8_t REL_DIR64 = 10;

// Bytes a fixup of `type` changes in an image of `machine` (the same type
// number means other things on other machines: 5 is ARM's MOV32 and
// RISC-V's HIGH20); 0 when that machine's loader applies no such type, or
// fwpack does not know the machine.
unsigned RelocationWidth(uint16_t machine, uint8_t type);

constexpr size_t TE_HEADER_SIZE = 40;
constexpr uint16_t TE_SIGNATURE = 0x5A56;  // "VZ"

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & SCN_MEM_EXECUTE) != 0; }
  bool Writable() const { return (characteristics & SCN_MEM_WRITE) != 0; }
  bool IsCode() const { return (characteristics & SCN_CNT_CODE) != 0; }
  // Bytes the loader copies from the file; the rest of the section is zero.
  uint32_t LoadedSize() const;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Fixup {
  uint32_t rva;
  uint8_t type;
};

// What a PE32/PE32+ image and its TE form have in common.
struct ImageLayout {
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t entryPoint = 0;
  uint32_t baseOfCode = 0;
  uint64_t imageBase = 0;
  std::vector<PeSection> sections;
  std::vector<Fixup> fixups;  // padding entries dropped

  const PeSection *SectionAt(uint32_t rva) const;
  unsigned FixupWidth() const { return machine == MACHINE_X64 ? 8 : 4; }
};

struct PeImage : ImageLayout {
  Bytes file;
  bool pe32plus = false;
  uint16_t characteristics = 0;
  uint16_t dllCharacteristics = 0;
  uint32_t peOffset = 0;
  uint32_t optionalHeaderOffset = 0;
  uint32_t sectionTableOffset = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t sizeOfUninitializedData = 0;
  uint32_t pointerToSymbolTable = 0;
  uint32_t numberOfSymbols = 0;
  std::vector<DataDirectory> directories;

  DataDirectory Directory(unsigned index) const;
  size_t ImageBaseOffset() const { return optionalHeaderOffset + (pe32plus ? 24 : 28); }
  // The image as a loader lays it out at `base`: SizeOfImage bytes, headers
  // and sections copied, every fixup applied.
  Bytes Load(uint64_t base) const;
};

PeImage ParsePe(Bytes file);

struct TeImage : ImageLayout {
  Bytes file;
  uint16_t strippedSize = 0;
  DataDirectory relocations;
  DataDirectory debug;

  // Distance from a PE file offset (or, for an image that runs in place, an
  // RVA) to the same byte in the TE file.
  uint32_t Shift() const { return strippedSize - TE_HEADER_SIZE; }
  // The image laid out with its TE header at `address`: byte i of the result
  // lies at address + i. Fixups are applied for that placement.
  Bytes Load(uint64_t address) const;
};

TeImage ParseTe(Bytes file);

// What a firmware loader would refuse in a layout that parses: a machine
// other than IA32 or x64 (or than `machine`, when that is not 0), a PE32+
// header for IA32 or a PE32 one for x64, a subsystem that is not an EFI one,
// an entry point of 0 or outside every section. The FormatError names the
// field and its offset, counted from `base` (where the image lies in the
// file being checked).
void CheckLoadable(const PeImage &image, size_t base = 0, uint16_t machine = 0);
void CheckLoadable(const TeImage &image, size_t base = 0, uint16_t machine = 0);
const char *MachineName(uint16_t machine);  // "IA32", "x64" or nullptr
// The name of any machine UEFI defines images for ("AArch64", ...); nullptr for others.
const char *MachineLabel(uint16_t machine);

// The TE form of an image: a 40-byte header in place of everything before
// the section table. Fails for images whose fields do not fit the header or
// that carry directories a TE header cannot describe.
Bytes MakeTe(const PeImage &image);

// Moves the PE headers to directly after the 64-byte DOS header (the DOS
// program between them is never run by a UEFI loader) and shifts the section
// data down by what the headers shrink. Memory layout and RVAs are unchanged.
// Fails for images with directories that hold file offsets.
Bytes CompactHeaders(const PeImage &image);

// Applies `delta` to every fixup. `locate(rva, width)` gives the index of the
// fixup's bytes in `buffer`.
void ApplyFixups(Bytes &buffer, const ImageLayout &layout, uint64_t delta,
                 const std::function<size_t(uint32_t, unsigned)> &locate);

// Rebases an image file in place so that it is correct, without loader
// fix-ups, at the new base: fixups applied to the file bytes, ImageBase updated.
void RebasePeFile(Bytes &file, uint64_t newBase);
// The same for a TE image whose header will sit at `teAddress`.
void RebaseTeFile(Bytes &file, uint64_t teAddress);

}  // namespace host
