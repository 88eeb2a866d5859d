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
  // The source line of the code, from the image's debug twin: the line in
  // the innermost function that is not one of the seam's accessors (hal/,
  // inlined into every access), or where the code has no line of its own
  // there (line 0), the nearest call of it outwards that has one.
  struct Source {
    std::string file;              // as the twin names it: relative to the checkout
    std::optional<uint32_t> line;  // none: code the compiler made of several lines, in `function` itself
    std::string inlined;           // the function inlined into `function` that the line is in; "" for none
    bool operator==(const Source &) const = default;
  };
  // Of the instruction at the address; none without a twin, or where its
  // line tables say nothing.
  std::optional<Source> source;
  // The same for the address as a traced call's origin: a service call's is
  // its return address, and the line the call's (the instruction before);
  // CLI, STI, PUSHF and SIDT are traced at their own address and line.
  std::optional<Source> callSource;
  const std::optional<Source> &SourceFor(bool call) const { return call ? callSource : source; }

  // "BoardInitDxe.efi+0x1234 (Function+0x10, dxe/board/x.cpp:54)", with
  // " in Inlined" after the line for inlined code; "BoardInitDxe.efi+0x1234"
  // without map and twin. With `call`, the line as a call's origin.
  std::string ToString(bool call = false) const {
    std::string s = image + "+" + host::Hex(offset), inside;
    if (function) inside = function->name + "+" + host::Hex(function->offset);
    if (const auto &src = SourceFor(call)) {
      inside += (inside.empty() ? "" : ", ") + src->file;
      if (src->line) inside += ":" + std::to_string(*src->line);
      if (!src->inlined.empty()) inside += " in " + src->inlined;
    }
    if (!inside.empty()) s += " (" + inside + ")";
    return s;
  }
  // The module the image holds: its file name without the extension.
  std::string Module() const { return image.substr(0, image.rfind('.')); }
  bool operator==(const Origin &) const = default;
};

}  // namespace sim
