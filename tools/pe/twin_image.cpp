#include "twin_image.h"

#include <algorithm>
#include <set>

#include "dwarf_relocate.h"
#include "host/debug_twin.h"

namespace twin {

using host::Bytes;
using host::FormatError;
using host::Hex;
using host::PeImage;
using host::PeSection;

namespace {

constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t DEBUG_DIRECTORY_ENTRY_SIZE = 28;

bool IsDebug(const PeSection &s) { return s.name.rfind(".debug_", 0) == 0; }
uint32_t MemorySize(const PeSection &s) { return s.virtualSize ? s.virtualSize : s.rawSize; }
uint32_t AlignUp(uint64_t value, uint32_t align) {
  align = align ? align : 1;
  uint64_t v = (value + align - 1) / align * align;
  if (v > 0xffffffffull) throw FormatError("twin would exceed 4 GiB");
  return uint32_t(v);
}

uint8_t ByteAt(const PeImage &image, const PeSection &s, uint32_t offset) {
  return offset < s.LoadedSize() ? image.file[s.rawOffset + offset] : 0;
}

struct SectionPair {
  const PeSection *image, *link;
};

class Matcher {
 public:
  Matcher(const PeImage &image, const PeImage &link) : image_(image), link_(link) {
    if (link.machine != image.machine)
      throw FormatError("machine " + Hex(link.machine) + " is not the image's " + Hex(image.machine), "Machine");
    if (link.imageBase != image.imageBase)
      throw FormatError("image base " + Hex(link.imageBase) + " is not the image's " + Hex(image.imageBase),
                        "ImageBase");
    for (const PeSection &s : image.sections) {
      auto found = std::find_if(link.sections.begin(), link.sections.end(),
                                [&](const PeSection &d) { return d.name == s.name; });
      if (found == link.sections.end()) throw FormatError("has no section " + s.name + " as the image has", s.name);
      if (MemorySize(*found) < MemorySize(s) || found->characteristics != s.characteristics)
        throw FormatError("section " + s.name + " is smaller than the image's or has other flags", s.name);
      pairs_.push_back({&s, &*found});
    }
    for (const PeSection &d : link.sections)
      if (!IsDebug(d) && std::none_of(pairs_.begin(), pairs_.end(), [&](const SectionPair &p) { return p.link == &d; }))
        throw FormatError("section " + d.name + " is not in the image", d.name);
  }

  // The image's RVA of the debug link's `rva`, inside the part of a section
  // that the image has too.
  bool Translate(uint32_t rva, uint32_t &out) const {
    for (const SectionPair &p : pairs_)
      if (rva >= p.link->virtualAddress && rva - p.link->virtualAddress < MemorySize(*p.image)) {
        out = p.image->virtualAddress + (rva - p.link->virtualAddress);
        return true;
      }
    return false;
  }

  // The same for an address the code holds: it may lie past the end of its
  // section (a table's address less the smallest index times its element
  // size), so it moves with the last section that starts at or below it.
  bool TranslateReference(uint32_t rva, uint32_t &out) const {
    const SectionPair *below = nullptr;
    for (const SectionPair &p : pairs_)
      if (p.link->virtualAddress <= rva && (!below || p.link->virtualAddress > below->link->virtualAddress)) below = &p;
    if (!below) return false;
    out = below->image->virtualAddress + (rva - below->link->virtualAddress);
    return true;
  }

  AddressMap Addresses() const {
    AddressMap map;
    map.imageStart = link_.imageBase;
    map.imageEnd = link_.imageBase + link_.sizeOfImage;
    for (const SectionPair &p : pairs_)
      map.ranges.push_back({link_.imageBase + p.link->virtualAddress,
                            link_.imageBase + p.link->virtualAddress + MemorySize(*p.image),
                            int64_t(p.image->virtualAddress) - int64_t(p.link->virtualAddress)});
    return map;
  }

  void Compare() const {
    uint32_t entry;
    if (!Translate(link_.entryPoint, entry) || entry != image_.entryPoint)
      throw FormatError("entry point " + Hex(link_.entryPoint) + " is not the image's " + Hex(image_.entryPoint),
                        "AddressOfEntryPoint");
    std::vector<uint32_t> imageFixups, linkFixups;
    for (const host::Fixup &f : image_.fixups) imageFixups.push_back(f.rva);
    std::set<uint32_t> relocated;  // the image's RVAs of the debug link's fixups
    for (const host::Fixup &f : link_.fixups) {
      uint32_t rva;
      if (!Translate(f.rva, rva))
        throw FormatError("base relocation at RVA " + Hex(f.rva) + " lies outside the image's sections");
      linkFixups.push_back(rva);
      relocated.insert(rva);
    }
    std::sort(imageFixups.begin(), imageFixups.end());
    std::sort(linkFixups.begin(), linkFixups.end());
    if (imageFixups != linkFixups) throw FormatError("base relocations are not the image's", "base relocations");

    host::DataDirectory relocs = image_.Directory(host::DIR_BASERELOC);
    unsigned width = image_.FixupWidth();
    for (const SectionPair &p : pairs_) {
      const PeSection &s = *p.image, &d = *p.link;
      // The relocation table lists page addresses, which move with the code;
      // it was compared entry by entry above.
      if (relocs.size && relocs.rva >= s.virtualAddress && relocs.rva - s.virtualAddress < MemorySize(s)) continue;
      uint32_t size = MemorySize(s);
      for (uint32_t i = 0; i < size;) {
        uint32_t rva = s.virtualAddress + i;
        if (relocated.count(rva) && i + width <= size) {
          uint64_t linked = 0, shipped = 0;
          for (unsigned k = 0; k < width; k++) {
            linked |= uint64_t(ByteAt(link_, d, i + k)) << (8 * k);
            shipped |= uint64_t(ByteAt(image_, s, i + k)) << (8 * k);
          }
          uint32_t target;
          if (linked < link_.imageBase || linked - link_.imageBase > 0xffffffffull ||
              !TranslateReference(uint32_t(linked - link_.imageBase), target) || image_.imageBase + target != shipped)
            throw Differs(s, rva);
          i += width;
          continue;
        }
        if (ByteAt(link_, d, i) != ByteAt(image_, s, i)) throw Differs(s, rva);
        i++;
      }
      // What the debug link has beyond the image's bytes: its debug
      // directory and the records it points to, or the linker's fill
      // between them (zeros, or int3 in code).
      for (uint32_t i = size; i < MemorySize(d); i++)
        if (ByteAt(link_, d, i) != 0 && ByteAt(link_, d, i) != 0xCC && !InDebugDirectory(d.virtualAddress + i))
          throw FormatError("section " + s.name + " holds more than the image's at RVA " + Hex(d.virtualAddress + i) +
                                " (debug link)",
                            s.name);
    }
  }

 private:
  static FormatError Differs(const PeSection &s, uint32_t rva) {
    return FormatError("section " + s.name + " differs from the image's at its RVA " + Hex(rva) +
                           ": the debug information changed the generated code or data",
                       s.name, rva);
  }

  bool InDebugDirectory(uint32_t rva) const {
    host::DataDirectory dir = link_.Directory(host::DIR_DEBUG);
    if (!dir.size) return false;
    if (rva >= dir.rva && rva - dir.rva < dir.size) return true;
    for (uint32_t e = 0; e + DEBUG_DIRECTORY_ENTRY_SIZE <= dir.size; e += DEBUG_DIRECTORY_ENTRY_SIZE) {
      uint32_t entry = dir.rva + e, fileOffset;
      if (!FileOffset(entry, DEBUG_DIRECTORY_ENTRY_SIZE, fileOffset)) return false;
      uint32_t dataSize = host::Rd32(&link_.file[fileOffset + 16]);
      uint32_t dataRva = host::Rd32(&link_.file[fileOffset + 20]);
      if (rva >= dataRva && rva - dataRva < dataSize) return true;
    }
    return false;
  }

  bool FileOffset(uint32_t rva, uint32_t length, uint32_t &out) const {
    for (const PeSection &s : link_.sections)
      if (rva >= s.virtualAddress && uint64_t(rva) + length <= uint64_t(s.virtualAddress) + s.LoadedSize()) {
        out = s.rawOffset + (rva - s.virtualAddress);
        return true;
      }
    return false;
  }

  const PeImage &image_, &link_;
  std::vector<SectionPair> pairs_;
};

void Put(Bytes &out, size_t at, const Bytes &data) {
  if (out.size() < at + data.size()) out.resize(at + data.size(), 0);
  std::copy(data.begin(), data.end(), out.begin() + at);
}

Bytes Write(const PeImage &image, const std::vector<DebugSection> &debug, const std::vector<uint32_t> &flags) {
  const size_t tableEnd = image.sectionTableOffset + SECTION_HEADER_SIZE * image.sections.size();
  const uint32_t fileAlign = image.fileAlignment ? image.fileAlignment : 1;
  const uint32_t sectionAlign = image.sectionAlignment ? image.sectionAlignment : 1;
  Bytes out(image.file.begin(), image.file.begin() + tableEnd);
  out.resize(tableEnd + SECTION_HEADER_SIZE * debug.size(), 0);
  uint32_t headers = AlignUp(out.size(), fileAlign);
  out.resize(headers, 0);

  // Loaded sections: the image's bytes under the image's headers.
  for (size_t i = 0; i < image.sections.size(); i++) {
    const PeSection &s = image.sections[i];
    size_t header = image.sectionTableOffset + SECTION_HEADER_SIZE * i;
    uint32_t at = s.rawSize ? uint32_t(out.size()) : 0;
    if (s.rawSize) {
      Bytes data(image.file.begin() + s.rawOffset, image.file.begin() + s.rawOffset + s.rawSize);
      Put(out, at, data);
      out.resize(AlignUp(out.size(), fileAlign), 0);
    }
    host::Write32(out, header + 20, at);
  }

  // Debug sections after the image's memory, long names in a string table.
  Bytes strings(4, 0);
  uint32_t va = AlignUp(image.sizeOfImage, sectionAlign);
  for (size_t i = 0; i < debug.size(); i++) {
    const DebugSection &d = debug[i];
    size_t header = tableEnd + SECTION_HEADER_SIZE * i;
    std::string name = d.name;
    if (name.size() > 8) {
      name = "/" + std::to_string(strings.size());
      strings.insert(strings.end(), d.name.begin(), d.name.end());
      strings.push_back(0);
    }
    std::copy(name.begin(), name.end(), out.begin() + header);
    uint32_t at = uint32_t(out.size());
    Put(out, at, d.data);
    out.resize(AlignUp(out.size(), fileAlign), 0);
    host::Write32(out, header + 8, uint32_t(d.data.size()));
    host::Write32(out, header + 12, va);
    host::Write32(out, header + 16, uint32_t(out.size() - at));
    host::Write32(out, header + 20, at);
    host::Write32(out, header + 36, flags[i]);
    va = AlignUp(uint64_t(va) + d.data.size(), sectionAlign);
  }
  host::Write32(strings, 0, uint32_t(strings.size()));
  uint32_t symbols = uint32_t(out.size());
  out.insert(out.end(), strings.begin(), strings.end());

  size_t coff = image.peOffset + 4;
  host::Write16(out, coff + 2, uint16_t(image.sections.size() + debug.size()));
  host::Write32(out, coff + 8, symbols);
  host::Write32(out, coff + 12, 0);
  host::Write32(out, image.optionalHeaderOffset + 56, va);
  // An image that runs in place has its first section right behind its
  // headers: there the longer table overlaps that section's address, and
  // SizeOfHeaders keeps the image's value (nothing loads the twin).
  uint32_t lowest = image.sizeOfImage;
  for (const PeSection &s : image.sections) lowest = std::min(lowest, s.virtualAddress);
  host::Write32(out, image.optionalHeaderOffset + 60, headers <= lowest ? headers : image.sizeOfHeaders);
  return out;
}

}  // namespace

Bytes MakeTwin(const PeImage &image, const PeImage &debugLink) {
  if (image.sections.size() > host::MAX_SECTIONS / 2)
    throw FormatError("image has too many sections for a twin", "NumberOfSections");
  Matcher matcher(image, debugLink);
  matcher.Compare();

  std::vector<DebugSection> debug;
  std::vector<uint32_t> flags;
  for (const PeSection &s : debugLink.sections)
    if (IsDebug(s)) {
      uint32_t size = s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
      auto data = debugLink.file.begin() + s.rawOffset;
      debug.push_back({s.name, Bytes(data, data + size)});
      flags.push_back(s.characteristics);
    }
  if (debug.empty()) throw FormatError("has no .debug_ sections", "sections");
  if (image.sections.size() + debug.size() > host::MAX_SECTIONS)
    throw FormatError("image and debug sections together are too many for a twin", "NumberOfSections");
  RelocateDwarf(debug, matcher.Addresses(), image.machine == host::MACHINE_X64 ? 8 : 4);

  Bytes out = Write(image, debug, flags);
  // What every reader of the twin will check.
  host::CheckDebugTwin(image, host::ParsePe(out));
  return out;
}

}  // namespace twin
