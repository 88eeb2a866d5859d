/*
 * Builds the two register tables gdb is shown and turns either into the XML target description. A
 * register's place in its table is its number: the description writes it as regnum, and a packet
 * that carries all registers follows the same order. The name, width and position of an entry
 * therefore have to change together, along with the pc index at the end of each Make function.
 * Each table is built on first use and shared from then on.
 */
#include "tools/boot/gdb/arch.h"

namespace gdb {

namespace {

// The x87 registers gdb's i386 core feature requires after the segment registers.
void AddX87(std::vector<Register> &r) {
  static const char *const st[] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
  for (const char *name : st) r.push_back({name, 80, "i387_ext", "float"});
  for (const char *name : {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"})
    r.push_back({name, 32, "int", "float"});
}

// The eight general registers take indices 0 to 7, so eip is index 8, the third value returned. A
// register inserted before it moves that index.
Arch MakeI386() {
  std::vector<Register> r;
  for (const char *name : {"eax", "ecx", "edx", "ebx"}) r.push_back({name, 32, "int32"});
  r.push_back({"esp", 32, "data_ptr"});
  r.push_back({"ebp", 32, "data_ptr"});
  r.push_back({"esi", 32, "int32"});
  r.push_back({"edi", 32, "int32"});
  r.push_back({"eip", 32, "code_ptr"});
  r.push_back({"eflags", 32, "i386_eflags"});
  for (const char *name : {"cs", "ss", "ds", "es", "fs", "gs"}) r.push_back({name, 32, "int32"});
  AddX87(r);
  return {"i386", r, 8, 4};
}

// Sixteen general registers come first, which puts rip at index 16. Here rbp precedes rsp, while
// the i386 table has esp before ebp. Only eflags, the segment and the x87 control registers stay
// 32 bits wide.
Arch MakeX86_64() {
  std::vector<Register> r;
  for (const char *name : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi"}) r.push_back({name, 64, "int64"});
  r.push_back({"rbp", 64, "data_ptr"});
  r.push_back({"rsp", 64, "data_ptr"});
  for (const char *name : {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"}) r.push_back({name, 64, "int64"});
  r.push_back({"rip", 64, "code_ptr"});
  r.push_back({"eflags", 32, "i386_eflags"});
  for (const char *name : {"cs", "ss", "ds", "es", "fs", "gs"}) r.push_back({name, 32, "int32"});
  AddX87(r);
  return {"i386:x86-64", r, 16, 8};
}

}  // namespace

// For i386 this gives 16 * 4 + 8 * 10 + 8 * 4 = 176 bytes, for x86-64 17 * 8 + 7 * 4 + 80 + 32 =
// 276.
size_t Arch::RegisterBytes() const {
  size_t n = 0;
  for (auto &r : registers) n += r.bits / 8;
  return n;
}

std::string Arch::TargetXml() const {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>" +
      std::string(name) +
      "</architecture>\n<osabi>none</osabi>\n<feature name=\"org.gnu.gdb.i386.core\">\n"
      "<flags id=\"i386_eflags\" size=\"4\">\n";
  static const struct {
    const char *name;
    int bit;
  } kFlags[] = {{"CF", 0},  {"", 1},   {"PF", 2},  {"AF", 4},  {"ZF", 6},   {"SF", 7},   {"TF", 8},  {"IF", 9},
                {"DF", 10}, {"OF", 11}, {"NT", 14}, {"RF", 16}, {"VM", 17}, {"AC", 18}, {"VIF", 19}, {"VIP", 20},
                {"ID", 21}};
  for (auto &f : kFlags)
    xml += "<field name=\"" + std::string(f.name) + "\" start=\"" + std::to_string(f.bit) + "\" end=\"" +
           std::to_string(f.bit) + "\"/>\n";
  xml += "</flags>\n";
  for (size_t i = 0; i < registers.size(); i++) {
    auto &r = registers[i];
    xml += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" + r.type +
           "\" regnum=\"" + std::to_string(i) + "\"";
    if (r.group) xml += " group=\"" + std::string(r.group) + "\"";
    xml += "/>\n";
  }
  xml += "</feature>\n</target>\n";
  return xml;
}

const Arch &I386() {
  static const Arch arch = MakeI386();
  return arch;
}

const Arch &X86_64() {
  static const Arch arch = MakeX86_64();
  return arch;
}

}  // namespace gdb
