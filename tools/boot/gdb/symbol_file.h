// What gdb reads for an image that has no debug twin: an ELF file of symbols
// only, the functions the linker map names at their addresses, and one
// segment without contents where the image's sections lie (gdb reads the
// bytes from the target). Function names, no lines, no types.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boot {

struct SymbolFileFunction {
  uint64_t address;  // at the image's link address
  uint32_t size;
  std::string name;
};

// ELFCLASS64 for x86-64, ELFCLASS32 for i386. `first` and `end` bound the
// image's sections at its link address.
std::vector<uint8_t> SymbolFile(bool x64, uint64_t first, uint64_t end, const std::vector<SymbolFileFunction> &functions);

// A linker map's function name as gdb names it: "`anonymous namespace'::F" as
// "(anonymous namespace)::F"; an IA32 C name without the underscore the
// Microsoft ABI gives it ("_BoardInitPeiEntry"); of names folded into one
// body, the first.
std::string GdbFunctionName(std::string mapName, bool x64);

}  // namespace boot
