#include "host/dwarf.h"

#include "host/hex.h"

namespace host::dwarf {

Cursor::Cursor(const Bytes &data, const std::string &section, size_t pos, size_t end)
    : data_(data), section_(section), pos(pos), end(end > data.size() ? data.size() : end) {
  if (this->pos > this->end) Fail("starts past the end");
}

void Cursor::Fail(const std::string &what, size_t at) const {
  throw FormatError(section_ + ": " + what + " at offset " + Hex(at), section_, at);
}

void Cursor::Need(size_t n) const {
  if (n > end - pos) Fail("entry runs past the end (" + std::to_string(end) + " bytes)");
}

uint64_t Cursor::Fixed(unsigned width) {
  Need(width);
  uint64_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= uint64_t(data_[pos + i]) << (8 * i);
  pos += width;
  return v;
}

uint64_t Cursor::Uleb() {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) Fail("LEB128 number longer than 64 bits");
    uint8_t b = U8();
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

int64_t Cursor::Sleb() {
  uint64_t v = 0;
  unsigned shift = 0;
  uint8_t b;
  do {
    if (shift >= 64) Fail("LEB128 number longer than 64 bits");
    b = U8();
    v |= uint64_t(b & 0x7f) << shift;
    shift += 7;
  } while (b & 0x80);
  if (shift < 64 && (b & 0x40)) v |= ~uint64_t(0) << shift;
  return int64_t(v);
}

void Cursor::Skip(uint64_t n) {
  if (n > end - pos) Fail("block of " + std::to_string(n) + " bytes runs past the end");
  pos += size_t(n);
}

std::string Cursor::String() {
  std::string s;
  while (true) {
    char ch = char(U8());
    if (!ch) return s;
    s += ch;
  }
}

size_t Cursor::UnitEnd() {
  size_t at = pos;
  uint32_t length = U32();
  if (length >= 0xfffffff0) Fail("64-bit DWARF or a reserved length " + Hex(length), at);
  Need(length);
  return pos + length;
}

void Cursor::Seek(uint64_t offset, const char *what) {
  if (offset > data_.size()) Fail(std::string(what) + " at " + Hex(offset) + " lies past the end", pos);
  pos = size_t(offset);
  end = data_.size();
}

AbbrevTable ReadAbbrevTable(const Bytes &abbrev, uint64_t offset) {
  static const std::string kName = ".debug_abbrev";
  Cursor c(abbrev, kName);
  c.Seek(offset, "abbreviation table");
  AbbrevTable table;
  while (true) {
    size_t at = c.pos;
    uint64_t code = c.Uleb();
    if (code == 0) return table;
    Abbrev a;
    a.tag = c.Uleb();
    a.children = c.U8() != 0;
    while (true) {
      uint64_t name = c.Uleb(), form = c.Uleb();
      if (name == 0 && form == 0) break;
      a.attributes.push_back({name, form});
    }
    if (!table.emplace(code, std::move(a)).second) c.Fail("abbreviation " + std::to_string(code) + " given twice", at);
  }
}

Value ReadValue(Cursor &c, uint64_t form, unsigned addressSize) {
  // A chain of indirections is damage; one is all a producer writes.
  if (form == DW_FORM_indirect) {
    form = c.Uleb();
    if (form == DW_FORM_indirect) c.Fail("indirect form naming another indirect form");
  }
  Value v;
  v.form = form;
  v.at = c.pos;
  auto block = [&](uint64_t length) {
    v.block = true;
    v.blockStart = c.pos;
    c.Skip(length);
    v.blockEnd = c.pos;
  };
  switch (form) {
    case DW_FORM_addr: v.number = c.Fixed(addressSize); break;
    case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: v.number = c.U8(); break;
    case DW_FORM_data2: case DW_FORM_ref2: v.number = c.U16(); break;
    case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_strp: case DW_FORM_ref_addr: case DW_FORM_sec_offset:
      v.number = c.U32();
      break;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: v.number = c.Fixed(8); break;
    case DW_FORM_sdata: v.number = uint64_t(c.Sleb()); break;
    case DW_FORM_udata: case DW_FORM_ref_udata: v.number = c.Uleb(); break;
    case DW_FORM_string: v.text = c.String(); break;
    case DW_FORM_flag_present: v.number = 1; break;
    case DW_FORM_block1: block(c.U8()); break;
    case DW_FORM_block2: block(c.U16()); break;
    case DW_FORM_block4: block(c.U32()); break;
    case DW_FORM_block: case DW_FORM_exprloc: block(c.Uleb()); break;
    default: c.Fail("attribute form " + Hex(form) + " this reader does not know", v.at);
  }
  return v;
}

UnitHeader ReadUnitHeader(Cursor &c) {
  UnitHeader h;
  h.start = c.pos;
  h.end = c.UnitEnd();
  uint16_t version = c.U16();
  if (version != 4) c.Fail("unit of DWARF version " + std::to_string(version) + " (read: version 4)", h.start);
  h.abbrevOffset = c.U32();
  h.addressSize = c.U8();
  if (h.addressSize != 4 && h.addressSize != 8)
    c.Fail("unit of address size " + std::to_string(h.addressSize), h.start);
  h.dies = c.pos;
  if (h.dies > h.end) c.Fail("unit header longer than its unit", h.start);
  c.pos = h.end;
  return h;
}

LineHeader ReadLineHeader(Cursor &c) {
  LineHeader h;
  h.start = c.pos;
  h.end = c.UnitEnd();
  h.version = c.U16();
  if (h.version < 2 || h.version > 4)
    c.Fail("line table of version " + std::to_string(h.version) + " (read: 2 to 4)", h.start);
  uint32_t headerLength = c.U32();
  c.Need(headerLength);
  h.program = c.pos + headerLength;
  if (h.program > h.end) c.Fail("line table header longer than its unit", h.start);
  Cursor r(c.data(), c.section(), c.pos, h.program);
  h.minLength = r.U8();
  if (h.version >= 4 && r.U8() != 1) r.Fail("line table for more than one operation per instruction", h.start);
  r.U8();  // default_is_stmt
  h.lineBase = int8_t(r.U8());
  h.lineRange = r.U8(), h.opcodeBase = r.U8();
  if (h.lineRange == 0 || h.opcodeBase == 0) r.Fail("line table with a line range or opcode base of 0", h.start);
  h.lengths.assign(h.opcodeBase, 0);
  for (unsigned i = 1; i < h.opcodeBase; i++) h.lengths[i] = r.U8();
  c.pos = r.pos;
  return h;
}

}  // namespace host::dwarf
