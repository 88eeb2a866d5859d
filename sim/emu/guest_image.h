// A firmware image as the emulator runs it: read and checked with the host
// library's PE reader, laid out at its guest address with its relocations
// applied, and described by the linker's map so that a fault can name the
// function it happened in.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/pe_image.h"
#include "host/source_lines.h"
#include "sim/module_call.h"
#include "sim/origin.h"

namespace emu {

// An image that cannot be run: missing, damaged, or built for another machine.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A guest that faulted, ran away or called what the simulator does not provide.
struct GuestError : sim::ModuleCodeError {
  using sim::ModuleCodeError::ModuleCodeError;
};

// Function symbols of an lld-link map (/lldmap), by RVA, read leniently
// (host/linker_map.h): a line that cannot be read names nothing.
class SymbolMap {
 public:
  static SymbolMap Parse(const std::string &text);
  // The function that covers the RVA and the offset into it, if any.
  std::optional<sim::Origin::Function> FunctionAt(uint32_t rva) const;
  // "Function+0x12", or "" when no function covers the RVA.
  std::string Describe(uint32_t rva) const;
  // The RVA of a named function or datum (e.g. a protocol record), or 0.
  uint32_t Rva(const std::string &name) const;
  size_t size() const { return symbols_.size(); }

  // The build gives every function an input section of its own: a function is
  // a symbol that opens a code input section, and that section is its extent.
  struct Function {
    uint32_t rva, size;
    std::string name;  // names folded into one body (/opt:icf) joined by " = "
  };
  const std::vector<Function> &Functions() const { return functions_; }
  // The output sections the map lays out, as the image's section table should.
  struct Section {
    std::string name;
    uint32_t rva, size;
  };
  const std::vector<Section> &Sections() const { return sections_; }

 private:
  struct Symbol {
    uint32_t rva, end;
    std::string name;
  };
  std::vector<Symbol> symbols_;  // functions
  std::vector<std::pair<std::string, uint32_t>> named_;  // every symbol, by plain name
  std::vector<Function> functions_;
  std::vector<Section> sections_;
};

struct GuestImage {
  std::string name;  // file name, e.g. BoardInitDxe.efi
  host::PeImage pe;
  uint64_t base = 0;         // guest address of the image
  uint8_t *host = nullptr;   // host bytes of the laid-out image
  uint64_t mappedSize = 0;   // SizeOfImage rounded up to pages
  SymbolMap symbols;
  std::shared_ptr<const host::SourceLines> lines;  // from the debug twin beside it; none without one

  bool Contains(uint64_t address) const { return address >= base && address - base < mappedSize; }
  bool InCode(uint64_t address) const;
  uint64_t Entry() const { return base + pe.entryPoint; }
  // The image, offset, function and source lines of an address inside the
  // image (as an instruction's and as a traced call's, sim::Origin).
  sim::Origin OriginOf(uint64_t address) const;
  // Where the function placed at `address` is defined (file and line, from
  // the twin); none without a twin or where its DWARF does not say.
  std::optional<sim::Origin::Source> DefinitionOf(uint64_t address) const;
  // Its text, for the callers that print it: "BoardInitDxe.efi+0x1234 (Function+0x10, file:line)";
  // with `call`, as a call's origin.
  std::string Where(uint64_t address, bool call = false) const { return OriginOf(address).ToString(call); }
};

// The source line an origin shows of the frames at an address (innermost
// first, host::SourceLines::FramesAt): see sim::Origin::source.
std::optional<sim::Origin::Source> SourceOf(const std::vector<host::SourceFrame> &frames);

// Reads an image for a slot that needs `machine`; throws LoadError naming the file.
host::PeImage ReadImage(const std::string &path, uint16_t machine);

// The map the build writes next to an image: X.efi -> X.map.
std::string MapPathFor(const std::string &imagePath);

// Whether a linker map is the one the build wrote for an image: it lays out
// the image's sections at their RVAs and sizes and no section the image lacks
// (one of size 0 aside), each function lies in the image's code, none
// overlaps the one before it, and the entry point is where a function starts.
// Throws host::FormatError with the map as its file and the part that does
// not match as its field ("section .text", "function Name", "entry point",
// "map" for one that lays out nothing).
void CheckMap(const SymbolMap &map, const host::PeImage &image, const std::string &mapPath,
              const std::string &imagePath);

// The map beside an image (MapPathFor), read leniently and checked against
// it: none when there is no such file (names then stay image offsets). A map
// that is there but cannot be read, or is another image's, is a
// host::FormatError naming the map.
SymbolMap MapFor(const host::PeImage &image, const std::string &imagePath);

// The source lines of the debug twin beside an image (host::DebugTwinPath),
// checked against it: none when there is no twin. A twin that is there but
// cannot be read, whose loaded sections are not the image's or whose DWARF is
// damaged, is a host::FormatError naming the twin.
std::shared_ptr<const host::SourceLines> LinesFor(const host::PeImage &image, const std::string &imagePath);

using host::Hex;

}  // namespace emu
