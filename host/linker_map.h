// The map lld-link writes with /lldmap: one line per output section, input
// section and symbol, each with address (RVA), size and alignment in columns
// under the header "Address Size Align Out In Symbol"; the name's indent
// (after the alignment and one space) tells the three apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Largest map read: a module's map is a few KiB, some 100 bytes a symbol.
constexpr size_t MAX_MAP_BYTES = size_t(4) << 20;
// Longest output section name a map line may give (PE names are 8 bytes,
// long ones such as .debug_abbrev a few more).
constexpr size_t MAX_SECTION_NAME = 64;

struct MapLine {
  enum class Kind { OutputSection, InputSection, Symbol };
  Kind kind = Kind::Symbol;
  uint64_t address = 0;  // RVA
  uint32_t size = 0;
  uint64_t align = 0;
  std::string name;     // as written: ".text", "X.obj:(.text)", a demangled symbol
  std::string section;  // the output section the line lies in; "" before the first
  size_t line = 0;      // counted from 1
};

enum class MapMode {
  // Any line that is not a map line, and a text without the header, is a
  // FormatError naming the line (its `line` and `field` set).
  Strict,
  // Such lines are skipped: names of functions come from what can be read.
  Lenient,
};

// The header and blank lines are not listed; names are as the map writes them.
std::vector<MapLine> ParseLinkerMap(std::string_view text, MapMode mode);

}  // namespace host
