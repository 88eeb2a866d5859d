// What the readers of the debug twins' DWARF share (the twin builder's
// relocation, the source-line reader): bounds-checked reading of a debug
// section, abbreviation tables and attribute values of DWARF 4 units in the
// 32-bit format. A fault is a FormatError naming the section and offset.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/format_error.h"
#include "host/le.h"

namespace host::dwarf {

// Names from the DWARF 4 standard, with the GNU extensions clang emits;
// those the readers act on.
enum : uint64_t {
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_compile_unit = 0x11,
  DW_TAG_subprogram = 0x2e,
};

enum : uint64_t {
  DW_AT_location = 0x02,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_comp_dir = 0x1b,
  DW_AT_string_length = 0x19,
  DW_AT_return_addr = 0x2a,
  DW_AT_start_scope = 0x2c,
  DW_AT_abstract_origin = 0x31,
  DW_AT_data_member_location = 0x38,
  DW_AT_frame_base = 0x40,
  DW_AT_segment = 0x46,
  DW_AT_specification = 0x47,
  DW_AT_static_link = 0x48,
  DW_AT_use_location = 0x4a,
  DW_AT_vtable_elem_location = 0x4d,
  DW_AT_ranges = 0x55,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_description = 0x5a,
  DW_AT_linkage_name = 0x6e,
  DW_AT_MIPS_linkage_name = 0x2007,
  DW_AT_GNU_call_site_value = 0x2111,
  DW_AT_GNU_call_site_data_value = 0x2112,
  DW_AT_GNU_call_site_target = 0x2113,
  DW_AT_GNU_call_site_target_clobbered = 0x2114,
};

enum : uint64_t {
  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_ref_sig8 = 0x20,
};

class Cursor {
 public:
  // Reads [pos, end) of `data` (end clipped to its size); `section` names it in faults.
  Cursor(const Bytes &data, const std::string &section, size_t pos = 0, size_t end = SIZE_MAX);

  [[noreturn]] void Fail(const std::string &what) const { Fail(what, pos); }
  [[noreturn]] void Fail(const std::string &what, size_t at) const;

  bool AtEnd() const { return pos >= end; }
  void Need(size_t n) const;
  uint64_t Fixed(unsigned width);
  uint8_t U8() { return uint8_t(Fixed(1)); }
  uint16_t U16() { return uint16_t(Fixed(2)); }
  uint32_t U32() { return uint32_t(Fixed(4)); }
  uint64_t Uleb();
  int64_t Sleb();
  void Skip(uint64_t n);
  std::string String();  // NUL-terminated
  // A unit or entry of the 32-bit format: reads its length and returns where it ends.
  size_t UnitEnd();
  // Moves to `offset` of the section, which must lie inside it.
  void Seek(uint64_t offset, const char *what);

  const Bytes &data() const { return data_; }
  const std::string &section() const { return section_; }

 private:
  const Bytes &data_;
  const std::string &section_;

 public:
  size_t pos, end;
};

struct Abbrev {
  uint64_t tag = 0;
  bool children = false;
  std::vector<std::pair<uint64_t, uint64_t>> attributes;  // (name, form)
};
using AbbrevTable = std::map<uint64_t, Abbrev>;

// The table at `offset` of .debug_abbrev.
AbbrevTable ReadAbbrevTable(const Bytes &abbrev, uint64_t offset);

// One attribute's value as the unit holds it: for constants, addresses,
// references and string offsets the number; for blocks and expressions where
// their bytes lie; for inline strings the text.
struct Value {
  uint64_t form = 0;
  size_t at = 0;                        // where the value starts in .debug_info
  uint64_t number = 0;
  bool block = false;                   // block and exprloc forms: their bytes
  size_t blockStart = 0, blockEnd = 0;
  std::string text;                     // DW_FORM_string
};

// Reads one value of `form` (DW_FORM_indirect resolved) at the cursor.
// Unknown forms fail.
Value ReadValue(Cursor &c, uint64_t form, unsigned addressSize);

// A DWARF 4 compilation unit's header.
struct UnitHeader {
  size_t start = 0, dies = 0, end = 0;  // the unit, its first entry, its end
  uint32_t abbrevOffset = 0;
  uint8_t addressSize = 0;
};
// Reads the header at the cursor and moves it to the unit's end. Versions
// other than 4 fail.
UnitHeader ReadUnitHeader(Cursor &c);

// A line table's header (versions 2 to 4, one operation per instruction) as
// far as its include directories.
struct LineHeader {
  size_t start = 0, program = 0, end = 0;  // the unit, its line program, its end
  uint16_t version = 0;
  uint8_t minLength = 0;
  int8_t lineBase = 0;
  uint8_t lineRange = 0, opcodeBase = 0;
  std::vector<uint8_t> lengths;  // operands of each standard opcode, by opcode
};
// Reads the header at the cursor, within the header's own length, and leaves
// the cursor at the include directories.
LineHeader ReadLineHeader(Cursor &c);

}  // namespace host::dwarf
