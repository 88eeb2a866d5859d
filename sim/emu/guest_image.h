// A firmware image as the emulator runs it: read and checked with the host
// library's PE reader, laid out at its guest address with its relocations
// applied, and described by the linker's map so that a fault can name the
// function it happened in.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/pe_image.h"
#include "sim/module_call.h"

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
  // An empty map when the file is missing: faults then show offsets only.
  static SymbolMap FromFile(const std::string &path);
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

  bool Contains(uint64_t address) const { return address >= base && address - base < mappedSize; }
  bool InCode(uint64_t address) const;
  uint64_t Entry() const { return base + pe.entryPoint; }
  // "BoardInitDxe.efi+0x1234 (Function+0x10)".
  std::string Where(uint64_t address) const;
};

// Reads an image for a slot that needs `machine`, with the patches of
// BOARD_MUTANT (sim/emu/mutant.h) in its bytes; throws LoadError naming the
// file, or the patch that does not apply.
host::PeImage ReadImage(const std::string &path, uint16_t machine);

// The map the build writes next to an image: X.efi -> X.map.
std::string MapPathFor(const std::string &imagePath);

using host::Hex;

}  // namespace emu
