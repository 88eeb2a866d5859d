// The DWARF of a debug link, moved onto the image it describes: the debug
// link is the same code linked with debug information, its sections at other
// addresses when its longer section table pushed them up; every address the
// DWARF holds is rewritten to the image's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/le.h"

namespace twin {

// Where each loaded section of the debug link lies in the image.
struct AddressMap {
  struct Range {
    uint64_t start = 0, end = 0;  // [start, end) in the debug link
    int64_t delta = 0;            // added to reach the image
  };
  std::vector<Range> ranges;
  // The debug link's whole image: an address inside it but in no range
  // (headers, the debug directory) has no place in the image. Addresses
  // outside it are left alone (0 for code the linker dropped).
  uint64_t imageStart = 0, imageEnd = 0;

  // The image's address of `address`; an end address (one past the last
  // byte of a range) is placed by the byte before it. Throws FormatError.
  uint64_t Map(uint64_t address, bool end) const;
};

struct DebugSection {
  std::string name;  // ".debug_info", ...
  host::Bytes data;
};

// Rewrites the addresses of every section in place (.debug_info with its
// location expressions, .debug_loc, .debug_ranges, .debug_line,
// .debug_frame, .debug_aranges) and names functions and variables by their
// plain names (see RenameLinkageNames). DWARF 2 to 4, 32-bit format only.
// A section of an unknown kind, or a form, operation or opcode this reader
// does not know, throws host::FormatError naming the section and offset:
// nothing is written that might still hold an address of the debug link.
void RelocateDwarf(std::vector<DebugSection> &sections, const AddressMap &map, unsigned addressSize);

// Clang gives the images' C++ entities Microsoft-style linkage names, which
// gdb cannot demangle and then takes as their names. Each abbreviation's
// DW_AT_linkage_name (and DW_AT_MIPS_linkage_name) becomes DW_AT_description,
// which debuggers ignore, so they name an entity by DW_AT_name and its
// scope. Offsets do not move. Returns how many abbreviations changed.
size_t RenameLinkageNames(host::Bytes &abbrev);

}  // namespace twin
