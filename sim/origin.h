// Where in module code an address lies: the image, the offset from its base
// and, where the linker's map names one, the function and the offset into it.
// Made where an address is resolved (the emulator's loaded images, a host
// build's shared objects) and kept as these parts; only what prints it
// formats it. Parts the resolver cannot tell are left out, so that a later
// part (a source file and line) joins as one more optional field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/hex.h"

namespace sim {

struct Origin {
  std::string image;    // its file name: "BoardInitDxe.efi" (a host build's shared object: "BoardInitDxe.so")
  uint64_t offset = 0;  // from the image's base
  struct Function {
    std::string name;     // functions folded into one body are joined by " = "
    uint64_t offset = 0;  // from the function's start
    bool operator==(const Function &) const = default;
  };
  std::optional<Function> function;  // none without a map, or where the map names none

  // "BoardInitDxe.efi+0x1234 (Function+0x10)", or "BoardInitDxe.efi+0x1234".
  std::string ToString() const {
    std::string s = image + "+" + host::Hex(offset);
    if (function) s += " (" + function->name + "+" + host::Hex(function->offset) + ")";
    return s;
  }
  // The module the image holds: its file name without the extension.
  std::string Module() const { return image.substr(0, image.rfind('.')); }
  bool operator==(const Origin &) const = default;
};

}  // namespace sim
