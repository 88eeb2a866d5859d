#include "dwarf_relocate.h"

#include <map>
#include <set>

#include "host/dwarf.h"
#include "host/hex.h"

namespace twin {

using host::Bytes;
using host::FormatError;
using host::Hex;

namespace {

using namespace host::dwarf;

class Relocator {
 public:
  Relocator(std::vector<DebugSection> &sections, const AddressMap &map, unsigned addressSize)
      : map_(map), addressSize_(addressSize) {
    for (DebugSection &s : sections) byName_[s.name] = &s;
  }

  void Run() {
    static const std::set<std::string> kWithoutAddresses = {
        ".debug_abbrev", ".debug_str", ".debug_pubnames", ".debug_pubtypes", ".debug_macinfo"};
    for (auto &[name, section] : byName_)
      if (!kWithoutAddresses.count(name) && name != ".debug_info" && name != ".debug_loc" &&
          name != ".debug_ranges" && name != ".debug_line" && name != ".debug_frame" &&
          name != ".debug_aranges")
        throw FormatError(name + ": a debug section this tool cannot relocate", name);
    if (DebugSection *info = Find(".debug_info")) Info(*info);
    if (DebugSection *line = Find(".debug_line")) Line(*line);
    if (DebugSection *frame = Find(".debug_frame")) Frame(*frame);
    if (DebugSection *aranges = Find(".debug_aranges")) Aranges(*aranges);
    if (DebugSection *loc = Find(".debug_loc"))
      for (auto &[offset, base] : locLists_) List(*loc, offset, base, true);
    if (DebugSection *ranges = Find(".debug_ranges"))
      for (auto &[offset, base] : rangeLists_) List(*ranges, offset, base, false);
    if (DebugSection *abbrev = Find(".debug_abbrev")) RenameLinkageNames(abbrev->data);
  }

 private:
  DebugSection *Find(const std::string &name) {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }

  uint64_t AllOnes() const { return addressSize_ == 8 ? ~uint64_t(0) : 0xffffffffull; }

  // The address at `at` rewritten where it lies, as a start or an end.
  void Address(Bytes &data, const std::string &section, size_t at, bool end) {
    uint64_t value = 0;
    for (unsigned i = 0; i < addressSize_; i++) value |= uint64_t(data[at + i]) << (8 * i);
    uint64_t mapped;
    try {
      mapped = map_.Map(value, end);
    } catch (const FormatError &e) {
      throw FormatError(section + ": " + e.message + " (the address at offset " + Hex(at) + ")", section, at);
    }
    for (unsigned i = 0; i < addressSize_; i++) data[at + i] = uint8_t(mapped >> (8 * i));
  }
  uint64_t MapOrFail(Cursor &c, uint64_t value, bool end, size_t at) {
    try {
      return map_.Map(value, end);
    } catch (const FormatError &e) {
      c.Fail(e.message, at);
    }
  }

  const AbbrevTable &Abbrevs(uint64_t offset) {
    auto found = abbrevTables_.find(offset);
    if (found != abbrevTables_.end()) return found->second;
    DebugSection *section = Find(".debug_abbrev");
    if (!section) throw FormatError(".debug_info: no .debug_abbrev section", ".debug_abbrev");
    return abbrevTables_[offset] = ReadAbbrevTable(section->data, offset);
  }

  static bool IsLocationAttribute(uint64_t name) {
    switch (name) {
      case DW_AT_location: case DW_AT_string_length: case DW_AT_return_addr:
      case DW_AT_data_member_location: case DW_AT_frame_base: case DW_AT_segment:
      case DW_AT_static_link: case DW_AT_use_location: case DW_AT_vtable_elem_location:
      case DW_AT_GNU_call_site_value: case DW_AT_GNU_call_site_data_value:
      case DW_AT_GNU_call_site_target: case DW_AT_GNU_call_site_target_clobbered:
        return true;
      default:
        return false;
    }
  }

  void Info(DebugSection &section) {
    Cursor c(section.data, section.name);
    while (!c.AtEnd()) {
      UnitHeader unit = ReadUnitHeader(c);
      if (unit.addressSize != addressSize_)
        c.Fail("address size " + std::to_string(unit.addressSize) + " where the image has " +
                   std::to_string(addressSize_),
               unit.start);
      const AbbrevTable &abbrevs = Abbrevs(unit.abbrevOffset);
      Cursor u(section.data, section.name, unit.dies, unit.end);
      bool first = true;
      uint64_t base = 0;
      while (!u.AtEnd()) {
        size_t dieAt = u.pos;
        uint64_t code = u.Uleb();
        if (code == 0) continue;
        auto a = abbrevs.find(code);
        if (a == abbrevs.end()) u.Fail("abbreviation " + std::to_string(code) + " not in its table", dieAt);
        std::vector<std::pair<uint64_t, uint64_t>> lists;  // (attribute, offset) read before the base is known
        for (auto [name, form] : a->second.attributes) {
          Value v = ReadValue(u, form, addressSize_);
          if (v.form == DW_FORM_addr) {
            if (first && name == DW_AT_low_pc) base = v.number;
            Address(section.data, section.name, v.at, name == DW_AT_high_pc);
          } else if (v.block && (v.form == DW_FORM_exprloc || IsLocationAttribute(name))) {
            Expression(section, v.blockStart, v.blockEnd);
          } else if (v.form == DW_FORM_sec_offset &&
                     (name == DW_AT_ranges || name == DW_AT_start_scope || IsLocationAttribute(name))) {
            lists.push_back({name, v.number});
          }
        }
        // The unit's own entry comes first: its low_pc is the base address
        // of the unit's location and range lists.
        for (auto [name, offset] : lists) {
          auto &known = name == DW_AT_ranges || name == DW_AT_start_scope ? rangeLists_ : locLists_;
          auto [it, added] = known.emplace(offset, base);
          if (!added && it->second != base)
            u.Fail("list at offset " + Hex(offset) + " used by units of different bases", dieAt);
        }
        first = false;
      }
    }
  }

  // A DWARF expression in [start, end) of `section`: every DW_OP_addr rewritten.
  void Expression(DebugSection &section, size_t start, size_t end) {
    Cursor c(section.data, section.name, start, end);
    while (!c.AtEnd()) {
      size_t at = c.pos;
      uint8_t op = c.U8();
      if (op >= 0x30 && op <= 0x6f) continue;  // lit0-31, reg0-31
      if (op >= 0x70 && op <= 0x8f) { c.Sleb(); continue; }  // breg0-31
      switch (op) {
        case 0x03: Address(section.data, section.name, c.pos, false); c.Skip(addressSize_); break;  // addr
        case 0x06: case 0x12: case 0x13: case 0x14: case 0x16: case 0x17: case 0x18: case 0x19:
        case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x20: case 0x21:
        case 0x22: case 0x24: case 0x25: case 0x26: case 0x27: case 0x29: case 0x2a: case 0x2b:
        case 0x2c: case 0x2d: case 0x2e: case 0x96: case 0x97: case 0x9b: case 0x9c: case 0x9f:
        case 0xe0: case 0xf0:
          break;  // no operands
        case 0x08: case 0x09: case 0x15: case 0x94: case 0x95: c.Skip(1); break;
        case 0x0a: case 0x0b: case 0x2f: case 0x28: case 0x98: c.Skip(2); break;
        case 0x0c: case 0x0d: case 0x99: case 0x9a: case 0xfa: c.Skip(4); break;
        case 0x0e: case 0x0f: c.Skip(8); break;
        case 0x10: case 0x23: case 0x90: case 0x93: case 0xf7: case 0xf9: c.Uleb(); break;
        case 0x11: case 0x91: c.Sleb(); break;
        case 0x92: c.Uleb(); c.Sleb(); break;                // bregx
        case 0x9d: case 0xf5: c.Uleb(); c.Uleb(); break;     // bit_piece, GNU_regval_type
        case 0x9e: c.Skip(c.Uleb()); break;                  // implicit_value
        case 0xf2: c.Skip(4); c.Sleb(); break;               // GNU_implicit_pointer
        case 0xf4: c.Uleb(); c.Skip(c.U8()); break;          // GNU_const_type
        case 0xf6: c.Skip(1); c.Uleb(); break;               // GNU_deref_type
        case 0xf3: {                                         // GNU_entry_value
          uint64_t length = c.Uleb();
          size_t inner = c.pos;
          c.Skip(length);
          Expression(section, inner, c.pos);
          break;
        }
        default: c.Fail("expression operation " + Hex(op) + " this tool does not know", at);
      }
    }
  }

  // A location list (.debug_loc) or range list (.debug_ranges): entries
  // relative to the unit's base address, which a base entry replaces.
  void List(DebugSection &section, uint64_t offset, uint64_t base, bool locations) {
    Cursor c(section.data, section.name);
    c.Seek(offset, "list");
    uint64_t newBase = MapOrFail(c, base, false, c.pos);
    while (true) {
      size_t at = c.pos;
      uint64_t begin = c.Fixed(addressSize_), end = c.Fixed(addressSize_);
      if (begin == 0 && end == 0) return;
      if (begin == AllOnes()) {
        base = end;
        newBase = MapOrFail(c, base, false, at + addressSize_);
        Address(section.data, section.name, at + addressSize_, false);
        continue;
      }
      uint64_t mask = AllOnes();
      uint64_t first = MapOrFail(c, (base + begin) & mask, false, at);
      uint64_t last = MapOrFail(c, (base + end) & mask, end > begin, at + addressSize_);
      WriteAddress(section.data, at, (first - newBase) & mask);
      WriteAddress(section.data, at + addressSize_, (last - newBase) & mask);
      if (locations) {
        uint16_t length = c.U16();
        size_t start = c.pos;
        c.Skip(length);
        Expression(section, start, c.pos);
      }
    }
  }

  void WriteAddress(Bytes &data, size_t at, uint64_t value) {
    for (unsigned i = 0; i < addressSize_; i++) data[at + i] = uint8_t(value >> (8 * i));
  }

  void Line(DebugSection &section) {
    Cursor c(section.data, section.name);
    while (!c.AtEnd()) {
      const LineHeader h = ReadLineHeader(c);
      LineProgram(section, h.program, h.end, h.minLength, h.lineRange, h.opcodeBase, h.lengths);
      c.pos = h.end;
    }
  }

  void LineProgram(DebugSection &section, size_t start, size_t end, uint8_t minLength, uint8_t lineRange,
                   uint8_t opcodeBase, const std::vector<uint8_t> &lengths) {
    Cursor c(section.data, section.name, start, end);
    uint64_t address = 0;
    int64_t delta = 0;
    bool placed = false;  // a set_address inside the image started this sequence
    // Each row must lie where the sequence's start lies: a sequence holds
    // one section's code, and its advances hold only if all of it moves alike.
    // Advances alone make no row; the last one may reach the section's end.
    auto check = [&](size_t at, bool endRow) {
      if (!placed) return;
      uint64_t mapped = MapOrFail(c, address, endRow, at);
      if (int64_t(mapped - address) != delta) c.Fail("line sequence spans sections that move apart", at);
    };
    while (!c.AtEnd()) {
      size_t at = c.pos;
      uint8_t op = c.U8();
      if (op >= opcodeBase) {  // a special opcode: advance, then a row
        address += uint64_t((op - opcodeBase) / lineRange) * minLength;
        check(at, false);
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t length = c.Uleb();
          if (length == 0) c.Fail("extended opcode of length 0", at);
          size_t next = c.pos;
          c.Skip(length);
          Cursor e(section.data, section.name, next, c.pos);
          uint8_t sub = e.U8();
          if (sub == 1) {  // end_sequence
            check(at, true);
            address = 0, delta = 0, placed = false;
          } else if (sub == 2) {  // set_address
            if (length - 1 != addressSize_) c.Fail("set_address of " + std::to_string(length - 1) + " bytes", at);
            address = e.Fixed(addressSize_);
            uint64_t mapped = MapOrFail(c, address, false, at);
            placed = mapped != address || (address >= map_.imageStart && address < map_.imageEnd);
            delta = int64_t(mapped - address);
            WriteAddress(section.data, e.pos - addressSize_, mapped);
          }
          break;
        }
        case 1: check(at, false); break;  // copy: a row
        case 2: address += c.Uleb() * minLength; break;  // advance_pc
        case 8: address += uint64_t((255 - opcodeBase) / lineRange) * minLength; break;
        case 9: address += c.U16(); break;  // fixed_advance_pc
        case 3: c.Sleb(); break;            // advance_line
        default:
          for (unsigned i = 0; i < lengths[op]; i++) c.Uleb();
      }
    }
  }

  void Frame(DebugSection &section) {
    Cursor c(section.data, section.name);
    std::map<size_t, unsigned> cieAddressSize;
    while (!c.AtEnd()) {
      size_t entryStart = c.pos;
      size_t entryEnd = c.UnitEnd();
      if (entryEnd == c.pos) continue;
      uint32_t id = c.U32();
      if (id == 0xffffffff) {
        uint8_t version = c.U8();
        if (version != 1 && version != 3 && version != 4)
          c.Fail("CIE of version " + std::to_string(version), entryStart);
        if (c.U8() != 0) c.Fail("CIE with an augmentation", entryStart);
        unsigned size = addressSize_;
        if (version == 4) {
          size = c.U8();
          if (c.U8() != 0) c.Fail("CIE with segment selectors", entryStart);
          if (size != addressSize_) c.Fail("CIE of address size " + std::to_string(size), entryStart);
        }
        cieAddressSize[entryStart] = size;
        c.Uleb();
        c.Sleb();
        if (version == 1) c.U8(); else c.Uleb();
        Instructions(section, c.pos, entryEnd);
      } else {
        if (!cieAddressSize.count(id)) c.Fail("FDE whose CIE at " + Hex(id) + " is not before it", entryStart);
        size_t at = c.pos;
        uint64_t location = c.Fixed(addressSize_), range = c.Fixed(addressSize_);
        uint64_t first = MapOrFail(c, location, false, at);
        if (range && MapOrFail(c, location + range, true, at) - first != range)
          c.Fail("FDE spans sections that move apart", entryStart);
        WriteAddress(section.data, at, first);
        Instructions(section, c.pos, entryEnd);
      }
      c.pos = entryEnd;
    }
  }

  // Call frame instructions: DW_CFA_set_loc rewritten, the rest stepped over.
  void Instructions(DebugSection &section, size_t start, size_t end) {
    Cursor c(section.data, section.name, start, end);
    while (!c.AtEnd()) {
      size_t at = c.pos;
      uint8_t op = c.U8();
      switch (op >> 6) {
        case 1: continue;             // advance_loc
        case 2: c.Uleb(); continue;   // offset
        case 3: continue;             // restore
      }
      switch (op) {
        case 0x00: case 0x0a: case 0x0b: case 0x2d: break;
        case 0x01: Address(section.data, section.name, c.pos, false); c.Skip(addressSize_); break;  // set_loc
        case 0x02: c.Skip(1); break;
        case 0x03: c.Skip(2); break;
        case 0x04: c.Skip(4); break;
        case 0x05: case 0x09: case 0x0c: case 0x14: case 0x2f: c.Uleb(); c.Uleb(); break;
        case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x2e: c.Uleb(); break;
        case 0x11: case 0x12: case 0x15: c.Uleb(); c.Sleb(); break;
        case 0x13: c.Sleb(); break;
        case 0x0f: {  // def_cfa_expression
          uint64_t length = c.Uleb();
          size_t inner = c.pos;
          c.Skip(length);
          Expression(section, inner, c.pos);
          break;
        }
        case 0x10: case 0x16: {  // expression, val_expression
          c.Uleb();
          uint64_t length = c.Uleb();
          size_t inner = c.pos;
          c.Skip(length);
          Expression(section, inner, c.pos);
          break;
        }
        default: c.Fail("call frame instruction " + Hex(op) + " this tool does not know", at);
      }
    }
  }

  void Aranges(DebugSection &section) {
    Cursor c(section.data, section.name);
    while (!c.AtEnd()) {
      size_t setStart = c.pos;
      size_t setEnd = c.UnitEnd();
      c.U16();
      c.U32();
      if (c.U8() != addressSize_ || c.U8() != 0)
        c.Fail("address range set of another address or segment size", setStart);
      size_t tuple = 2 * addressSize_;
      c.Skip((tuple - (c.pos - setStart) % tuple) % tuple);
      Cursor s(section.data, section.name, c.pos, setEnd);
      while (!s.AtEnd()) {
        size_t at = s.pos;
        uint64_t address = s.Fixed(addressSize_), length = s.Fixed(addressSize_);
        if (address == 0 && length == 0) break;
        uint64_t first = MapOrFail(s, address, false, at);
        if (length && MapOrFail(s, address + length, true, at) - first != length)
          s.Fail("address range spans sections that move apart", at);
        WriteAddress(section.data, at, first);
      }
      c.pos = setEnd;
    }
  }

  const AddressMap &map_;
  unsigned addressSize_;
  std::map<std::string, DebugSection *> byName_;
  std::map<uint64_t, AbbrevTable> abbrevTables_;
  std::map<uint64_t, uint64_t> locLists_, rangeLists_;  // offset -> the unit's base address
};

}  // namespace

uint64_t AddressMap::Map(uint64_t address, bool end) const {
  if (address < imageStart || address > imageEnd || (address == imageEnd && !end) ||
      (address == imageStart && end))
    return address;
  uint64_t probe = end ? address - 1 : address;
  for (const Range &r : ranges)
    if (probe >= r.start && probe < r.end) return address + uint64_t(r.delta);
  throw FormatError("address " + Hex(address) + " lies in no loaded section of the debug link");
}

void RelocateDwarf(std::vector<DebugSection> &sections, const AddressMap &map, unsigned addressSize) {
  if (addressSize != 4 && addressSize != 8) throw FormatError("address size " + std::to_string(addressSize));
  Relocator(sections, map, addressSize).Run();
}

size_t RenameLinkageNames(Bytes &abbrev) {
  static const std::string kName = ".debug_abbrev";
  Cursor c(abbrev, kName);
  size_t renamed = 0;
  while (!c.AtEnd()) {
    if (c.Uleb() == 0) continue;  // end of one unit's table
    c.Uleb();
    c.U8();
    while (true) {
      size_t at = c.pos;
      uint64_t name = c.Uleb();
      size_t width = c.pos - at;
      uint64_t form = c.Uleb();
      if (name == 0 && form == 0) break;
      if (name != DW_AT_linkage_name && name != DW_AT_MIPS_linkage_name) continue;
      // DW_AT_description in as many LEB128 bytes as the old name took.
      abbrev[at] = uint8_t(DW_AT_description | (width > 1 ? 0x80 : 0));
      for (size_t i = 1; i < width; i++) abbrev[at + i] = i + 1 < width ? 0x80 : 0x00;
      renamed++;
    }
  }
  return renamed;
}

}  // namespace twin
