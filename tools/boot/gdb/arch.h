// The registers the debugger sees in each phase's processor mode, in the order
// of the `g` packet, and the target description that names them: i386 for
// PEI, x86-64 for DXE, the core feature alone (general, segment and x87
// registers; the modules use no SSE), OS ABI "none".
#pragma once
#include <string>
#include <vector>

namespace gdb {

struct Register {
  const char *name;
  unsigned bits;
  const char *type;             // a target description type
  const char *group = nullptr;  // "float" for the x87 registers
};

struct Arch {
  const char *name;  // the description's architecture
  std::vector<Register> registers;
  unsigned pc;     // index of the instruction pointer
  unsigned bytes;  // of an address
  // The target description (qXfer:features:read, annex target.xml).
  std::string TargetXml() const;
  size_t RegisterBytes() const;
};

const Arch &I386();
const Arch &X86_64();

}  // namespace gdb
