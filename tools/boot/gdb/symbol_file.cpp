/*
 * Builds a little-endian ELF executable in memory that holds function symbols but no code, and
 * turns linker map names into gdb's form. SymbolFile() appends the strings, symbols, section names
 * and section headers behind room reserved at the front, noting each offset as it goes. The file
 * header and program header fill that room last, once the offset of the section headers is known.
 * One Writer holds the file and a second the headers; both choose field widths by the ELF class.
 */
#include "tools/boot/gdb/symbol_file.h"

namespace boot {

namespace {

// ELF's constants, as the format names them.
constexpr uint8_t ELFCLASS32 = 1, ELFCLASS64 = 2, ELFDATA2LSB = 1, EV_CURRENT = 1;
constexpr uint16_t ET_EXEC = 2, EM_386 = 3, EM_X86_64 = 62;
constexpr uint32_t PT_LOAD = 1, PF_X = 1, PF_R = 4;
constexpr uint32_t SHT_NOBITS = 8, SHT_SYMTAB = 2, SHT_STRTAB = 3;
constexpr uint64_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STB_GLOBAL = 1, STT_FUNC = 2;

class Writer {
 public:
  explicit Writer(bool x64) : x64_(x64) {}
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  // An address, offset or size: the class's width.
  void Word(uint64_t v) { Put(v, x64_ ? 8 : 4); }
  // Lowest byte first, whatever the host's order: Put(0x1234, 4) appends 34 12 00 00. Higher bytes
  // than asked for are dropped, so Word() keeps the low 32 bits for ELFCLASS32.
  void Put(uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
  }
  void Align(size_t a) {
    while (out.size() % a) out.push_back(0);
  }
  std::vector<uint8_t> out;

 private:
  bool x64_;
};

}  // namespace

std::string GdbFunctionName(std::string name, bool x64) {
  // Cut first, since the spaces in " = " would fail the underscore test below: "_A = _B" becomes
  // "_A" and then, for IA32, "A".
  if (auto folded = name.find(" = "); folded != std::string::npos) name = name.substr(0, folded);
  const std::string anon = "`anonymous namespace'";
  // The loop ends because the replacement has no backquote and so cannot match again.
  for (size_t at; (at = name.find(anon)) != std::string::npos;) name.replace(at, anon.size(), "(anonymous namespace)");
  if (!x64 && name.size() > 1 && name[0] == '_' && name.find_first_of(":( ") == std::string::npos)
    name = name.substr(1);
  return name;
}

std::vector<uint8_t> SymbolFile(bool x64, uint64_t first, uint64_t end, const std::vector<SymbolFileFunction> &functions) {
  const unsigned ehsize = x64 ? 64 : 52, phsize = x64 ? 56 : 32, shsize = x64 ? 64 : 40, symsize = x64 ? 24 : 16;
  // Names first, so that their offsets are known.
  std::string strtab(1, '\0'), shstrtab(1, '\0');
  std::vector<uint32_t> nameAt;
  for (auto &f : functions) {
    // The table opens with a NUL, so offset 0 is the empty name; functions "Foo" and "Bar" get
    // offsets 1 and 5.
    nameAt.push_back((uint32_t)strtab.size());
    strtab += f.name + '\0';
  }
  auto section = [&](const char *name) {
    uint32_t at = (uint32_t)shstrtab.size();
    shstrtab += std::string(name) + '\0';
    return at;
  };
  uint32_t textName = section(".text"), symtabName = section(".symtab"), strtabName = section(".strtab"),
           shstrtabName = section(".shstrtab");

  Writer w(x64);
  // 64 + 56 = 120 bytes for x86-64, 52 + 32 = 84 for i386. The headers written to `h` must fill
  // exactly this much, or they would run into the strings that follow.
  w.out.resize(ehsize + phsize);
  size_t strtabAt = w.out.size();
  w.out.insert(w.out.end(), strtab.begin(), strtab.end());
  w.Align(8);
  size_t symtabAt = w.out.size();
  w.out.resize(w.out.size() + symsize);  // the null symbol
  for (size_t i = 0; i < functions.size(); i++) {
    const auto &f = functions[i];
    // The classes order a symbol's fields differently: ELF64 has type and section index before the
    // address, ELF32 after the size.
    if (x64) {
      w.U32(nameAt[i]);
      w.U8(STB_GLOBAL << 4 | STT_FUNC);
      w.U8(0);
      w.U16(1);  // .text
      w.Put(f.address, 8);
      w.Put(f.size, 8);
    } else {
      w.U32(nameAt[i]);
      w.U32((uint32_t)f.address);
      w.U32(f.size);
      w.U8(STB_GLOBAL << 4 | STT_FUNC);
      w.U8(0);
      w.U16(1);
    }
  }
  size_t symtabEnd = w.out.size();
  size_t shstrtabAt = w.out.size();
  w.out.insert(w.out.end(), shstrtab.begin(), shstrtab.end());
  w.Align(8);
  size_t shoff = w.out.size();

  // Section headers: null, .text (no bytes: the target has them), .symtab, .strtab, .shstrtab.
  auto header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset, uint64_t size,
                    uint32_t link, uint32_t info, uint64_t align, uint64_t entsize) {
    w.U32(name);
    w.U32(type);
    w.Word(flags);
    w.Word(addr);
    w.Word(offset);
    w.Word(size);
    w.U32(link);
    w.U32(info);
    w.Word(align);
    w.Word(entsize);
  };
  w.out.resize(w.out.size() + shsize);
  header(textName, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, first, ehsize + phsize, end - first, 0, 0, 16, 0);
  // Link 3 is the index of .strtab. Info 1 is the index of the first symbol that is not local:
  // only the null symbol precedes the global ones. Moving a section header means changing these,
  // the symbols' section index 1 and the file header's 4.
  header(symtabName, SHT_SYMTAB, 0, 0, symtabAt, symtabEnd - symtabAt, 3, 1, 8, symsize);
  header(strtabName, SHT_STRTAB, 0, 0, strtabAt, strtab.size(), 0, 0, 1, 0);
  header(shstrtabName, SHT_STRTAB, 0, 0, shstrtabAt, shstrtab.size(), 0, 0, 1, 0);

  // The file header and the one segment, written over the room left for them.
  Writer h(x64);
  for (uint8_t b : {0x7F, 0x45, 0x4C, 0x46}) h.U8(b);  // \x7FELF
  h.U8(x64 ? ELFCLASS64 : ELFCLASS32);
  h.U8(ELFDATA2LSB);
  h.U8(EV_CURRENT);
  h.out.resize(16);  // OS ABI 0 (none) and padding
  h.U16(ET_EXEC);
  h.U16(x64 ? EM_X86_64 : EM_386);
  h.U32(EV_CURRENT);
  h.Word(first);  // entry
  h.Word(ehsize);  // program headers
  h.Word(shoff);
  h.U32(0);  // flags
  h.U16((uint16_t)ehsize);
  h.U16((uint16_t)phsize);
  h.U16(1);
  h.U16((uint16_t)shsize);
  h.U16(5);
  h.U16(4);  // .shstrtab
  h.U32(PT_LOAD);
  // The flags come second in an ELF64 program header, but next to last in an ELF32 one.
  if (x64) {
    h.U32(PF_R | PF_X);
    h.Put(ehsize + phsize, 8);  // offset
    h.Put(first, 8);            // vaddr
    h.Put(first, 8);            // paddr
    h.Put(0, 8);                // file size: no bytes
    h.Put(end - first, 8);      // memory size
    h.Put(16, 8);
  } else {
    h.U32(ehsize + phsize);
    h.U32((uint32_t)first);
    h.U32((uint32_t)first);
    h.U32(0);
    h.U32((uint32_t)(end - first));
    h.U32(PF_R | PF_X);
    h.U32(16);
  }
  std::copy(h.out.begin(), h.out.end(), w.out.begin());
  return w.out;
}

}  // namespace boot
