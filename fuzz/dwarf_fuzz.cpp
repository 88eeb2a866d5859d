// The debug twins' DWARF readers on arbitrary debug sections: the source-line
// reader (every frame of every line it found), and the twin builder's
// relocation followed by the reader again. Malformed input must end in
// host::FormatError and nothing else.
//
// Input: one byte choosing the image (bit 0: a 32-bit image at 0x400000, else
// a 64-bit one at 0x140000000), then for each of .debug_info, .debug_abbrev,
// .debug_line, .debug_str, .debug_ranges, .debug_loc and .debug_frame a
// 4-byte little-endian length and that many bytes (a section cut short by the
// end of the input is left out).
#include <cstddef>
#include <cstdint>

#include "dwarf_relocate.h"
#include "host/source_lines.h"

namespace {

const char *const kSections[] = {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str",
                                 ".debug_ranges", ".debug_loc", ".debug_frame"};

void Read(const std::map<std::string, host::Bytes> &sections, uint64_t base, uint32_t size) {
  host::SourceLines lines = host::SourceLines::Parse(sections, base, size);
  for (const auto &range : lines.Lines()) lines.FramesAt(range.rva);
  for (const auto &scope : lines.Scopes())
    for (auto [from, to] : scope.ranges) lines.FramesAt(to - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool i386 = data[0] & 1;
  const uint64_t base = i386 ? 0x400000 : 0x140000000;
  const uint32_t imageSize = 0x4000;
  std::map<std::string, host::Bytes> sections;
  size_t at = 1;
  for (const char *name : kSections) {
    if (size - at < 4) break;
    uint32_t length = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                      uint32_t(data[at + 3]) << 24;
    at += 4;
    if (length > size - at) break;
    sections[name] = host::Bytes(data + at, data + at + length);
    at += length;
  }
  try {
    Read(sections, base, imageSize);
  } catch (const host::FormatError &) {
  }
  // The sections moved as a twin moves BoardInitPei's: code and data apart.
  twin::AddressMap map;
  map.imageStart = base;
  map.imageEnd = base + imageSize;
  map.ranges = {{base + 0x200, base + 0x1000, -0x100}, {base + 0x1000, base + 0x3000, -0x120}};
  std::vector<twin::DebugSection> list;
  for (auto &[name, bytes] : sections) list.push_back({name, bytes});
  try {
    twin::RelocateDwarf(list, map, i386 ? 4 : 8);
    std::map<std::string, host::Bytes> moved;
    for (auto &s : list) moved[s.name] = s.data;
    Read(moved, base, imageSize);
  } catch (const host::FormatError &) {
  }
  return 0;
}
