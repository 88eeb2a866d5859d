#include "host/pe_image.h"

#include <algorithm>
#include <cstdio>

namespace host {

using host::Need;

namespace {

// Where the file holds the byte that a loader places at `rva`; the range
// [rva, rva + length) must lie in one section's file-backed part.
size_t FileOffsetOf(const ImageLayout &layout, uint32_t rva, uint32_t length, uint32_t shift,
                    const char *what) {
  for (const PeSection &s : layout.sections) {
    uint64_t end = uint64_t(s.virtualAddress) + s.LoadedSize();
    if (rva >= s.virtualAddress && uint64_t(rva) + length <= end)
      return size_t(s.rawOffset) + (rva - s.virtualAddress) - shift;
  }
  throw FormatError(std::string(what) + " at RVA " + Hex(rva) + " (" + std::to_string(length) +
                    " bytes) is not inside any section's data");
}

void ParseRelocations(const Bytes &file, ImageLayout &layout, DataDirectory dir, uint32_t shift) {
  if (dir.size == 0) return;
  size_t start = FileOffsetOf(layout, dir.rva, dir.size, shift, "base relocation directory");
  Need(file, start, dir.size, "base relocation directory");
  // Fixups that do not overlap fit the sections' data; more of them are
  // damage, and applying them would change the same bytes twice.
  unsigned narrowest = 8;
  for (uint8_t type = 1; type < 16; type++)
    if (unsigned w = RelocationWidth(layout.machine, type)) narrowest = std::min(narrowest, w);
  size_t room = 0;
  for (const PeSection &s : layout.sections) room += s.LoadedSize() / narrowest;
  layout.fixups.reserve(std::min<size_t>(dir.size / 2, room));
  size_t offset = 0;
  while (offset < dir.size) {
    if (dir.size - offset < 8)
      throw FormatError("base relocation block at RVA " + Hex(dir.rva + offset) +
                        " is cut off by the end of the directory");
    uint32_t page = Read32(file, start + offset, "relocation block");
    uint32_t blockSize = Read32(file, start + offset + 4, "relocation block size");
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > dir.size - offset)
      throw FormatError("base relocation block at RVA " + Hex(dir.rva + offset) + " has a size of " +
                        std::to_string(blockSize) + " that does not fit the directory");
    for (uint32_t e = 8; e < blockSize; e += 2) {
      uint16_t entry = Read16(file, start + offset + e, "relocation entry");
      uint8_t type = entry >> 12;
      uint32_t rva = page + (entry & 0x0FFF);
      if (type == REL_ABSOLUTE) continue;
      unsigned width = RelocationWidth(layout.machine, type);
      if (!width && !MachineLabel(layout.machine))
        throw FormatError("base relocation type " + std::to_string(type) + " at RVA " + Hex(rva) + " of machine " +
                          Hex(layout.machine) + ", which fwpack does not know");
      if (!width)
        throw FormatError("base relocation type " + std::to_string(type) + " at RVA " + Hex(rva) +
                          " is not one the loader of " + MachineLabel(layout.machine) + " applies");
      FileOffsetOf(layout, rva, width, shift, "fixup");
      if (layout.fixups.size() == room)
        throw FormatError("base relocation directory at RVA " + Hex(dir.rva) + " holds more fixups than the " +
                          std::to_string(room) + " its sections have room for");
      layout.fixups.push_back({rva, type});
    }
    offset += blockSize;
  }
}

PeSection ReadSectionHeader(const Bytes &f, size_t at) {
  Need(f, at, 40, "section header");
  PeSection s;
  for (size_t i = 0; i < 8 && f[at + i]; i++) s.name += char(f[at + i]);
  s.virtualSize = Read32(f, at + 8, "section header");
  s.virtualAddress = Read32(f, at + 12, "section header");
  s.rawSize = Read32(f, at + 16, "section header");
  s.rawOffset = Read32(f, at + 20, "section header");
  s.characteristics = Read32(f, at + 36, "section header");
  return s;
}

uint64_t MemorySize(const PeSection &s) { return s.virtualSize ? s.virtualSize : s.rawSize; }

// A name longer than eight bytes ("/N" in the header) lies at offset N of the
// string table behind the COFF symbol table; linkers give debug sections such
// names (".debug_abbrev").
void ReadLongName(const Bytes &f, uint32_t symbols, uint32_t symbolCount, PeSection &s) {
  if (s.name.size() < 2 || s.name[0] != '/' || !symbols) return;
  uint64_t offset = 0;
  for (size_t i = 1; i < s.name.size(); i++) {
    if (s.name[i] < '0' || s.name[i] > '9') return;
    offset = offset * 10 + uint64_t(s.name[i] - '0');
  }
  uint64_t table = uint64_t(symbols) + 18 * uint64_t(symbolCount);
  if (table > f.size()) throw FormatError("string table of section name " + s.name + " lies past the end of the file");
  uint32_t tableSize = Read32(f, table, "string table size");
  if (offset < 4 || offset >= tableSize || table + tableSize > f.size())
    throw FormatError("section name " + s.name + " lies outside the string table", "section name");
  std::string name;
  for (uint64_t at = table + offset; at < table + tableSize && f[at]; at++) name += char(f[at]);
  s.name = name;
}

// Far beyond any firmware image; a larger claim is damage, and loading it
// would only exhaust memory.
constexpr uint64_t MAX_IMAGE_SIZE = 64 << 20;

void CheckSectionOrder(const std::vector<PeSection> &sections) {
  for (size_t i = 1; i < sections.size(); i++) {
    const PeSection &a = sections[i - 1], &b = sections[i];
    if (uint64_t(a.virtualAddress) + MemorySize(a) > b.virtualAddress)
      throw FormatError("section " + b.name + " overlaps section " + a.name);
  }
}

}  // namespace

uint32_t PeSection::LoadedSize() const {
  return virtualSize ? std::min(virtualSize, rawSize) : rawSize;
}

const PeSection *ImageLayout::SectionAt(uint32_t rva) const {
  for (const PeSection &s : sections)
    if (rva >= s.virtualAddress && rva - s.virtualAddress < MemorySize(s)) return &s;
  return nullptr;
}

DataDirectory PeImage::Directory(unsigned index) const {
  return index < directories.size() ? directories[index] : DataDirectory{};
}

PeImage ParsePe(Bytes file) {
  PeImage img;
  img.file = std::move(file);
  const Bytes &f = img.file;
  if (f.size() < 64)
    throw FormatError("truncated: " + std::to_string(f.size()) + " bytes, a DOS header needs 64", "DOS header", 0);
  if (Read16(f, 0, "DOS signature") != 0x5A4D) throw FormatError("no MZ signature at offset 0", "DOS signature", 0);
  img.peOffset = Read32(f, 0x3C, "PE header offset");
  if (Read32(f, img.peOffset, "PE signature") != 0x00004550)
    throw FormatError("no PE signature at offset " + Hex(img.peOffset), "PE signature", img.peOffset);

  size_t coff = size_t(img.peOffset) + 4;
  img.machine = Read16(f, coff, "COFF header");
  uint16_t sectionCount = Read16(f, coff + 2, "COFF header");
  img.pointerToSymbolTable = Read32(f, coff + 8, "COFF header");
  img.numberOfSymbols = Read32(f, coff + 12, "COFF header");
  uint16_t optionalSize = Read16(f, coff + 16, "COFF header");
  img.characteristics = Read16(f, coff + 18, "COFF header");

  size_t opt = coff + 20;
  img.optionalHeaderOffset = uint32_t(opt);
  Need(f, opt, optionalSize, "optional header");
  uint16_t magic = Read16(f, opt, "optional header");
  if (magic == 0x20B)
    img.pe32plus = true;
  else if (magic != 0x10B)
    throw FormatError("optional header magic " + Hex(magic) + " is neither PE32 nor PE32+", "optional header magic", opt);
  size_t fixedSize = img.pe32plus ? 112 : 96;
  if (optionalSize < fixedSize)
    throw FormatError("optional header of " + std::to_string(optionalSize) + " bytes is too short",
                      "SizeOfOptionalHeader", coff + 16);

  img.sizeOfUninitializedData = Read32(f, opt + 12, "optional header");
  img.entryPoint = Read32(f, opt + 16, "optional header");
  img.baseOfCode = Read32(f, opt + 20, "optional header");
  img.imageBase = img.pe32plus ? Read64(f, opt + 24, "optional header")
                               : Read32(f, opt + 28, "optional header");
  img.sectionAlignment = Read32(f, opt + 32, "optional header");
  img.fileAlignment = Read32(f, opt + 36, "optional header");
  img.sizeOfImage = Read32(f, opt + 56, "optional header");
  img.sizeOfHeaders = Read32(f, opt + 60, "optional header");
  img.subsystem = Read16(f, opt + 68, "optional header");
  img.dllCharacteristics = Read16(f, opt + 70, "optional header");
  uint32_t directoryCount = Read32(f, opt + fixedSize - 4, "optional header");
  if (directoryCount > 16 || fixedSize + 8 * size_t(directoryCount) > optionalSize)
    throw FormatError(std::to_string(directoryCount) + " data directories do not fit the optional header",
                      "NumberOfRvaAndSizes", opt + fixedSize - 4);
  for (uint32_t i = 0; i < directoryCount; i++)
    img.directories.push_back({Read32(f, opt + fixedSize + 8 * i, "data directory"),
                               Read32(f, opt + fixedSize + 8 * i + 4, "data directory")});
  if (img.sizeOfHeaders > f.size())
    throw FormatError("SizeOfHeaders " + Hex(img.sizeOfHeaders) + " runs past the end of the file", "SizeOfHeaders",
                      opt + 60);
  if (img.sizeOfImage > MAX_IMAGE_SIZE)
    throw FormatError("SizeOfImage " + Hex(img.sizeOfImage) + " is implausibly large", "SizeOfImage", opt + 56);

  img.sectionTableOffset = uint32_t(opt + optionalSize);
  if (sectionCount > MAX_SECTIONS)
    throw FormatError(std::to_string(sectionCount) + " sections (COFF header at offset " + Hex(coff) +
                          "): a loader takes at most " + std::to_string(MAX_SECTIONS),
                      "NumberOfSections", coff + 2);
  Need(f, img.sectionTableOffset, 40 * size_t(sectionCount), "section table");
  for (size_t i = 0; i < sectionCount; i++) {
    PeSection s = ReadSectionHeader(f, img.sectionTableOffset + 40 * i);
    ReadLongName(f, img.pointerToSymbolTable, img.numberOfSymbols, s);
    if (s.rawSize) Need(f, s.rawOffset, s.rawSize, ("data of section " + s.name).c_str());
    if (uint64_t(s.virtualAddress) + MemorySize(s) > img.sizeOfImage)
      throw FormatError("section " + s.name + " runs past SizeOfImage " + Hex(img.sizeOfImage));
    if (s.virtualAddress < img.sizeOfHeaders)
      throw FormatError("section " + s.name + " overlaps the headers");
    img.sections.push_back(s);
  }
  CheckSectionOrder(img.sections);
  ParseRelocations(f, img, img.Directory(DIR_BASERELOC), 0);
  return img;
}

void ApplyFixups(Bytes &buffer, const ImageLayout &layout, uint64_t delta,
                 const std::function<size_t(uint32_t, unsigned)> &locate) {
  for (const Fixup &x : layout.fixups) {
    if (x.type != REL_HIGHLOW && x.type != REL_DIR64)
      throw FormatError("base relocation type " + std::to_string(x.type) + " at RVA " + Hex(x.rva) +
                        " is not one this tool applies (IA32 and x64 images only)");
    unsigned width = x.type == REL_DIR64 ? 8 : 4;
    size_t at = locate(x.rva, width);
    if (x.type == REL_DIR64)
      Write64(buffer, at, Read64(buffer, at, "fixup") + delta);
    else
      Write32(buffer, at, uint32_t(Read32(buffer, at, "fixup") + delta));
  }
}

Bytes PeImage::Load(uint64_t base) const {
  Bytes memory(sizeOfImage, 0);
  std::copy_n(file.begin(), std::min<size_t>(sizeOfHeaders, memory.size()), memory.begin());
  for (const PeSection &s : sections)
    std::copy_n(file.begin() + s.rawOffset, s.LoadedSize(), memory.begin() + s.virtualAddress);
  ApplyFixups(memory, *this, base - imageBase, [](uint32_t rva, unsigned) { return size_t(rva); });
  if (pe32plus)
    Write64(memory, ImageBaseOffset(), base);
  else
    Write32(memory, ImageBaseOffset(), uint32_t(base));
  return memory;
}

namespace {

// What a loader makes of `made` is what it makes of `from`: the same
// sections with the same bytes (read from each file at its own offsets,
// `shift` bytes in front of a TE file's), entry point, base and fixups.
// Otherwise `what` ("its TE form") would load another image.
void ExpectSameImage(const PeImage &from, const ImageLayout &made, const Bytes &madeFile, uint32_t shift,
                     const char *what) {
  auto differ = [&](const std::string &detail) {
    return FormatError(std::string(what) + " would load another image: " + detail);
  };
  if (made.entryPoint != from.entryPoint || made.imageBase != from.imageBase || made.machine != from.machine)
    throw differ("entry point, base or machine");
  if (made.sections.size() != from.sections.size()) throw differ("the number of sections");
  for (size_t i = 0; i < from.sections.size(); i++) {
    const PeSection &a = from.sections[i], &b = made.sections[i];
    if (a.virtualAddress != b.virtualAddress || MemorySize(a) != MemorySize(b) || a.LoadedSize() != b.LoadedSize())
      throw differ("section " + a.name + " lies elsewhere");
    if (a.LoadedSize() && !std::equal(from.file.begin() + a.rawOffset, from.file.begin() + a.rawOffset + a.LoadedSize(),
                    madeFile.begin() + (b.rawOffset - shift)))
      throw differ("section " + a.name + " holds other bytes");
  }
  if (made.fixups.size() != from.fixups.size() ||
      !std::equal(from.fixups.begin(), from.fixups.end(), made.fixups.begin(),
                  [](const Fixup &x, const Fixup &y) { return x.rva == y.rva && x.type == y.type; }))
    throw differ("the fixups");
}

// The output read back by its own reader; a refusal names what was made.
template <class Image, class Read>
Image ReadBack(const Bytes &made, const char *what, Read read) {
  try {
    return read(made);
  } catch (const FormatError &e) {
    throw FormatError(std::string(what) + " would not read back: " + e.message);
  }
}

}  // namespace

Bytes CompactHeaders(const PeImage &image) {
  constexpr uint32_t DOS_HEADER_SIZE = 64;
  constexpr unsigned DIR_SECURITY = 4;
  // Both hold file offsets that would have to move with the data.
  if (image.Directory(DIR_SECURITY).size || image.Directory(DIR_DEBUG).size || image.pointerToSymbolTable)
    throw FormatError("the image carries a certificate, debug directory or symbol table");
  if (image.peOffset < DOS_HEADER_SIZE) throw FormatError("PE header overlaps the DOS header");
  uint32_t moved = image.peOffset - DOS_HEADER_SIZE;
  uint32_t headersEnd = image.sectionTableOffset + 40 * uint32_t(image.sections.size()) - moved;
  uint32_t align = image.fileAlignment ? image.fileAlignment : 1;
  uint32_t newSizeOfHeaders = (headersEnd + align - 1) / align * align;
  if (newSizeOfHeaders > image.sizeOfHeaders) throw FormatError("headers would grow");
  uint32_t shrink = image.sizeOfHeaders - newSizeOfHeaders;
  for (const PeSection &s : image.sections)
    if (s.rawSize && s.rawOffset < image.sizeOfHeaders)
      throw FormatError("data of section " + s.name + " lies inside the headers");

  Bytes out(image.file.begin(), image.file.begin() + DOS_HEADER_SIZE);
  Write32(out, 0x3C, DOS_HEADER_SIZE);
  out.insert(out.end(), image.file.begin() + image.peOffset,
             image.file.begin() + image.sectionTableOffset + 40 * image.sections.size());
  out.resize(newSizeOfHeaders, 0);
  out.insert(out.end(), image.file.begin() + image.sizeOfHeaders, image.file.end());

  uint32_t opt = image.optionalHeaderOffset - moved;
  Write32(out, opt + 60, newSizeOfHeaders);
  uint32_t table = image.sectionTableOffset - moved;
  for (size_t i = 0; i < image.sections.size(); i++)
    if (image.sections[i].rawSize)
      Write32(out, table + 40 * i + 20, image.sections[i].rawOffset - shrink);
  PeImage back = ReadBack<PeImage>(out, "the compacted image", [](const Bytes &b) { return ParsePe(b); });
  ExpectSameImage(image, back, back.file, 0, "the compacted image");
  return out;
}

Bytes MakeTe(const PeImage &image) {
  for (unsigned i = 0; i < image.directories.size(); i++)
    if (i != DIR_BASERELOC && image.directories[i].size)
      throw FormatError("data directory " + std::to_string(i) +
                        " is in use; a TE header carries base relocations only");
  if (image.sections.size() > 0xFF || image.subsystem > 0xFF || image.sectionTableOffset > 0xFFFF)
    throw FormatError("image header fields do not fit a TE header");
  Bytes te(TE_HEADER_SIZE, 0);
  DataDirectory reloc = image.Directory(DIR_BASERELOC);
  Write16(te, 0, TE_SIGNATURE);
  Write16(te, 2, image.machine);
  te[4] = uint8_t(image.sections.size());
  te[5] = uint8_t(image.subsystem);
  Write16(te, 6, uint16_t(image.sectionTableOffset));
  Write32(te, 8, image.entryPoint);
  Write32(te, 12, image.baseOfCode);
  Write64(te, 16, image.imageBase);
  Write32(te, 24, reloc.rva);
  Write32(te, 28, reloc.size);
  te.insert(te.end(), image.file.begin() + image.sectionTableOffset, image.file.end());
  TeImage back = ReadBack<TeImage>(te, "its TE form", [](const Bytes &b) { return ParseTe(b); });
  ExpectSameImage(image, back, back.file, back.Shift(), "its TE form");
  return te;
}

TeImage ParseTe(Bytes file) {
  TeImage te;
  te.file = std::move(file);
  const Bytes &f = te.file;
  if (f.size() < TE_HEADER_SIZE)
    throw FormatError("truncated: " + std::to_string(f.size()) + " bytes, a TE header needs 40", "TE header", 0);
  if (Read16(f, 0, "TE header") != TE_SIGNATURE) throw FormatError("no VZ signature at offset 0", "TE signature", 0);
  te.machine = Read16(f, 2, "TE header");
  uint8_t sectionCount = f[4];
  te.subsystem = f[5];
  te.strippedSize = Read16(f, 6, "TE header");
  te.entryPoint = Read32(f, 8, "TE header");
  te.baseOfCode = Read32(f, 12, "TE header");
  te.imageBase = Read64(f, 16, "TE header");
  te.relocations = {Read32(f, 24, "TE header"), Read32(f, 28, "TE header")};
  te.debug = {Read32(f, 32, "TE header"), Read32(f, 36, "TE header")};
  if (te.strippedSize < TE_HEADER_SIZE)
    throw FormatError("StrippedSize " + std::to_string(te.strippedSize) + " is smaller than the TE header",
                      "StrippedSize", 6);
  if (sectionCount > MAX_SECTIONS)
    throw FormatError(std::to_string(sectionCount) + " sections (TE header offset 0x4): a loader takes at most " +
                          std::to_string(MAX_SECTIONS),
                      "NumberOfSections", 4);
  size_t headersEnd = TE_HEADER_SIZE + 40 * size_t(sectionCount);
  Need(f, TE_HEADER_SIZE, 40 * size_t(sectionCount), "section table");
  for (size_t i = 0; i < sectionCount; i++) {
    PeSection s = ReadSectionHeader(f, TE_HEADER_SIZE + 40 * i);
    if (s.rawSize && (s.rawOffset < te.Shift() + headersEnd))
      throw FormatError("data of section " + s.name + " overlaps the TE headers");
    if (s.virtualAddress < te.Shift() + headersEnd)
      throw FormatError("section " + s.name + " would overlap the TE headers in memory");
    if (s.virtualAddress + MemorySize(s) > MAX_IMAGE_SIZE)
      throw FormatError("section " + s.name + " reaches implausibly far (" +
                        Hex(s.virtualAddress + MemorySize(s)) + ")");
    if (s.rawSize) Need(f, s.rawOffset - te.Shift(), s.rawSize, ("data of section " + s.name).c_str());
    te.sections.push_back(s);
  }
  CheckSectionOrder(te.sections);
  ParseRelocations(f, te, te.relocations, te.Shift());
  return te;
}

Bytes TeImage::Load(uint64_t address) const {
  size_t end = TE_HEADER_SIZE + 40 * sections.size();
  for (const PeSection &s : sections)
    end = std::max<size_t>(end, s.virtualAddress + MemorySize(s) - Shift());
  Bytes memory(end, 0);
  std::copy_n(file.begin(), TE_HEADER_SIZE + 40 * sections.size(), memory.begin());
  for (const PeSection &s : sections)
    std::copy_n(file.begin() + (s.rawOffset - Shift()), s.LoadedSize(),
                memory.begin() + (s.virtualAddress - Shift()));
  uint64_t delta = address - Shift() - imageBase;
  ApplyFixups(memory, *this, delta, [&](uint32_t rva, unsigned) { return size_t(rva - Shift()); });
  return memory;
}

const char *MachineName(uint16_t machine) {
  return machine == MACHINE_I386 ? "IA32" : machine == MACHINE_X64 ? "x64" : nullptr;
}

const char *MachineLabel(uint16_t machine) {
  switch (machine) {
    case MACHINE_I386: return "IA32";
    case MACHINE_X64: return "x64";
    case MACHINE_IA64: return "Itanium";
    case MACHINE_EBC: return "EBC";
    case MACHINE_ARM: return "ARM";
    case MACHINE_THUMB: return "ARM Thumb";
    case MACHINE_ARMNT: return "ARM Thumb-2";
    case MACHINE_ARM64: return "AArch64";
    case MACHINE_RISCV32: return "RISC-V 32";
    case MACHINE_RISCV64: return "RISC-V 64";
    case MACHINE_LOONGARCH64: return "LoongArch64";
    default: return nullptr;
  }
}

unsigned RelocationWidth(uint16_t machine, uint8_t type) {
  constexpr uint8_t MOV32 = 5, THUMB_MOV32 = 7;                        // ARM
  constexpr uint8_t HIGH20 = 5, LOW12I = 7, LOW12S = 8;                // RISC-V
  constexpr uint8_t MARK_LA = 8;                                        // LoongArch: four instructions
  constexpr uint8_t IMM64 = 9;                                          // Itanium: one bundle
  switch (machine) {
    case MACHINE_I386: return type == REL_HIGHLOW ? 4 : 0;
    case MACHINE_X64:
    case MACHINE_ARM64: return type == REL_DIR64 ? 8 : 0;
    case MACHINE_EBC: return type == REL_HIGHLOW ? 4 : type == REL_DIR64 ? 8 : 0;
    case MACHINE_ARM:
    case MACHINE_THUMB:
    case MACHINE_ARMNT: return type == REL_HIGHLOW ? 4 : type == MOV32 || type == THUMB_MOV32 ? 8 : 0;
    case MACHINE_RISCV32:
    case MACHINE_RISCV64:
      return type == (machine == MACHINE_RISCV64 ? REL_DIR64 : REL_HIGHLOW) ? (machine == MACHINE_RISCV64 ? 8 : 4)
             : type == HIGH20 || type == LOW12I || type == LOW12S   ? 4
                                                                    : 0;
    case MACHINE_LOONGARCH64: return type == REL_DIR64 ? 8 : type == MARK_LA ? 16 : 0;
    case MACHINE_IA64: return type == REL_DIR64 ? 8 : type == IMM64 ? 16 : 0;
    default: return 0;
  }
}

namespace {

struct LoadableFields {
  size_t machineAt, subsystemAt, entryAt;
};

void CheckLayout(const ImageLayout &img, const LoadableFields &at, size_t base, uint16_t machine) {
  const char *name = MachineName(img.machine);
  if (!name)
    throw FormatError("machine " + Hex(img.machine) + " at offset " + Hex(base + at.machineAt) +
                          " is neither IA32 (0x14C) nor x64 (0x8664)",
                      "Machine", base + at.machineAt);
  if (machine && img.machine != machine)
    throw FormatError("machine " + Hex(img.machine) + " (" + name + ") at offset " + Hex(base + at.machineAt) +
                          " is not the " + MachineName(machine) + " this phase runs",
                      "Machine", base + at.machineAt);
  if (img.subsystem < SUBSYSTEM_EFI_APPLICATION || img.subsystem > SUBSYSTEM_EFI_ROM)
    throw FormatError("subsystem " + std::to_string(img.subsystem) + " at offset " + Hex(base + at.subsystemAt) +
                          " is not an EFI subsystem (10 to 13)",
                      "Subsystem", base + at.subsystemAt);
  if (img.entryPoint == 0)
    throw FormatError("entry point at offset " + Hex(base + at.entryAt) + " is 0", "AddressOfEntryPoint",
                      base + at.entryAt);
  if (!img.SectionAt(img.entryPoint))
    throw FormatError("entry point " + Hex(img.entryPoint) + " at offset " + Hex(base + at.entryAt) +
                          " lies in no section",
                      "AddressOfEntryPoint", base + at.entryAt);
}

}  // namespace

void CheckLoadable(const PeImage &image, size_t base, uint16_t machine) {
  size_t opt = image.optionalHeaderOffset;
  if (image.pe32plus != (image.machine == MACHINE_X64) && MachineName(image.machine))
    throw FormatError(std::string(image.pe32plus ? "PE32+" : "PE32") + " optional header (magic at offset " +
                          Hex(base + opt) + ") does not suit machine " + MachineName(image.machine),
                      "optional header magic", base + opt);
  CheckLayout(image, {image.peOffset + 4u, opt + 68, opt + 16}, base, machine);
}

void CheckLoadable(const TeImage &image, size_t base, uint16_t machine) {
  CheckLayout(image, {2, 5, 8}, base, machine);
}

void RebasePeFile(Bytes &file, uint64_t newBase) {
  PeImage img = ParsePe(file);
  if (!img.pe32plus && newBase > 0xFFFFFFFFull)
    throw FormatError("base " + Hex(newBase) + " does not fit a PE32 image");
  ApplyFixups(file, img, newBase - img.imageBase, [&](uint32_t rva, unsigned width) {
    return FileOffsetOf(img, rva, width, 0, "fixup");
  });
  if (img.pe32plus)
    Write64(file, img.ImageBaseOffset(), newBase);
  else
    Write32(file, img.ImageBaseOffset(), uint32_t(newBase));
}

void RebaseTeFile(Bytes &file, uint64_t teAddress) {
  TeImage te = ParseTe(file);
  uint64_t newBase = teAddress - te.Shift();
  if (te.machine != MACHINE_X64 && (teAddress < te.Shift() || newBase > 0xFFFFFFFFull))
    throw FormatError("address " + Hex(teAddress) + " is out of reach of a 32-bit image");
  ApplyFixups(file, te, newBase - te.imageBase, [&](uint32_t rva, unsigned width) {
    return FileOffsetOf(te, rva, width, te.Shift(), "fixup");
  });
  Write64(file, 16, newBase);
}

}  // namespace host
