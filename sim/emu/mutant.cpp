#include "sim/emu/mutant.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace emu {

namespace {

constexpr const char *kVariable = "BOARD_MUTANT";
// More than any instruction; a patch may cover a few neighbouring ones.
constexpr size_t kMaxPatchBytes = 64;

std::string BaseName(const std::string &path) { return std::filesystem::path(path).filename().string(); }

[[noreturn]] void Refuse(const Patch &p, const std::string &what) {
  throw LoadError(std::string(kVariable) + " " + p.text + ": " + what);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)std::tolower((unsigned char)c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Instruction starts from the first byte on, and where decoding stopped.
struct Decoding {
  std::vector<uint32_t> starts;
  uint32_t end = 0;
  bool operator==(const Decoding &o) const { return starts == o.starts && end == o.end; }
};

Decoding Decode(csh handle, const uint8_t *code, size_t size, uint32_t rva) {
  Decoding d;
  d.end = rva;
  uint64_t at = rva;
  cs_insn *insn = cs_malloc(handle);
  while (size && cs_disasm_iter(handle, &code, &size, &at, insn)) {
    d.starts.push_back((uint32_t)insn->address);
    d.end = (uint32_t)at;
  }
  cs_free(insn, 1);
  return d;
}

// File offset of `size` bytes at `rva`, when all of them come from one section's file data.
bool FileOffset(const host::PeImage &image, uint32_t rva, size_t size, size_t &offset) {
  for (auto &s : image.sections)
    if (rva >= s.virtualAddress && (uint64_t)rva + size <= (uint64_t)s.virtualAddress + s.LoadedSize()) {
      offset = s.rawOffset + (rva - s.virtualAddress);
      return true;
    }
  return false;
}

}  // namespace

std::vector<Patch> ParsePatches(const std::string &text) {
  std::vector<Patch> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() + 1 : comma + 1;
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    Patch p;
    p.text = part.substr(0, 120);
    auto bad = [&](const std::string &what) -> void {
      throw LoadError(std::string(kVariable) + ": '" + p.text + "' " + what +
                      " (IMAGE+0xRVA:[OLDHEX>]HEXBYTES, several separated by commas)");
    };
    size_t plus = part.find('+'), colon = part.find(':');
    if (part.empty()) bad("is empty");
    if (plus == std::string::npos || colon == std::string::npos || colon < plus) bad("is not a patch");
    p.image = part.substr(0, plus);
    if (p.image.empty() || !std::all_of(p.image.begin(), p.image.end(), [](char c) {
          return std::isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.';
        }))
      bad("does not start with an image name");
    if (p.image.find('.') == std::string::npos) p.image += ".efi";
    std::string offset = part.substr(plus + 1, colon - plus - 1);
    if (offset.size() < 3 || offset.size() > 10 || offset[0] != '0' || (offset[1] != 'x' && offset[1] != 'X') ||
        !std::all_of(offset.begin() + 2, offset.end(), [](char c) { return HexDigit(c) >= 0; }))
      bad("has no RVA of at most 8 hexadecimal digits after '+0x'");
    p.rva = (uint32_t)std::strtoul(offset.c_str() + 2, nullptr, 16);
    std::string hex = part.substr(colon + 1), was;
    if (size_t arrow = hex.find('>'); arrow != std::string::npos) {
      was = hex.substr(0, arrow);
      hex = hex.substr(arrow + 1);
    }
    auto bytes = [&](const std::string &digits, std::vector<uint8_t> &to) {
      if (digits.empty() || digits.size() % 2 || digits.size() / 2 > kMaxPatchBytes ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; }))
        bad("has no bytes: 1 to " + std::to_string(kMaxPatchBytes) + " in pairs of hexadecimal digits");
      for (size_t i = 0; i < digits.size(); i += 2)
        to.push_back((uint8_t)(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
    };
    bytes(hex, p.bytes);
    if (part.find('>') != std::string::npos) {
      bytes(was, p.was);
      if (p.was.size() != p.bytes.size()) bad("replaces bytes by a different number of bytes");
    }
    out.push_back(std::move(p));
  }
  return out;
}

void ApplyPatches(const std::vector<Patch> &patches, const std::string &path, host::PeImage &image, bool strict) {
  const std::string name = BaseName(path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::vector<const Patch *> mine;
  for (const Patch &p : patches) {
    if (p.image == name) {
      // A patch that says what it replaces is of the image with those bytes there: a copy a
      // test changed at that place, or another build, is another image and loads as it is.
      size_t offset = 0;
      if (!strict && !p.was.empty() && FileOffset(image, p.rva, p.was.size(), offset) &&
          !std::equal(p.was.begin(), p.was.end(), image.file.begin() + (ptrdiff_t)offset))
        continue;
      mine.push_back(&p);
      continue;
    }
    std::error_code ec;
    if ((strict || p.was.empty()) && !std::filesystem::is_regular_file(dir / p.image, ec))
      Refuse(p, "there is no image " + p.image + " beside " + path);
  }
  if (mine.empty()) return;
  // A patch that says what it replaces was checked against its function where
  // it was made: it needs no map here, as a copy of the image without one, or
  // with another image's (which the load itself reports), would have held it.
  const bool needMap =
      strict || std::any_of(mine.begin(), mine.end(), [](const Patch *p) { return p->was.empty(); });
  SymbolMap map;
  try {
    map = MapFor(image, path);
  } catch (const std::exception &e) {  // a map that is another image's
    if (needMap) Refuse(*mine.front(), e.what());
  }
  if (needMap && map.Functions().empty())
    Refuse(*mine.front(), "no linker map " + MapPathFor(path) + " to find its function in");

  csh handle = 0;
  if (cs_open(CS_ARCH_X86, image.machine == host::MACHINE_X64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
    throw LoadError(std::string(kVariable) + ": cannot open the instruction decoder");
  struct Closer {
    csh &h;
    ~Closer() { cs_close(&h); }
  } closer{handle};

  host::Bytes mutated = image.file;
  std::set<const SymbolMap::Function *> whole;  // functions to decode again, whole
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // [rva, end) of the patches so far
  for (const Patch *p : mine) {
    const uint32_t end = p->rva + (uint32_t)p->bytes.size();
    const SymbolMap::Function *fn = nullptr;
    for (auto &f : map.Functions())
      if (p->rva >= f.rva && p->rva < f.rva + f.size) fn = &f;
    size_t fnOffset = 0, offset = 0;
    if (!fn && !map.Functions().empty())
      Refuse(*p, "RVA " + Hex(p->rva) + " is in no function of " + MapPathFor(path) + " (outside the image's code)");
    if (fn && end > fn->rva + fn->size) Refuse(*p, "the bytes reach past the end of " + fn->name);
    if ((fn && !FileOffset(image, fn->rva, fn->size, fnOffset)) || !FileOffset(image, p->rva, p->bytes.size(), offset))
      Refuse(*p, "RVA " + Hex(p->rva) + " does not lie in a section's file data");
    const std::string where = fn ? fn->name : "the image";
    for (auto &[first, last] : taken)
      if (p->rva < last && first < end) Refuse(*p, "overlaps another patch of " + name);
    taken.push_back({p->rva, end});
    if (!p->was.empty() && !std::equal(p->was.begin(), p->was.end(), image.file.begin() + (ptrdiff_t)offset))
      Refuse(*p, "the image holds other bytes at RVA " + Hex(p->rva));
    if (strict || p->was.empty()) {
      Decoding before = Decode(handle, image.file.data() + fnOffset, fn->size, fn->rva);
      auto isStart = [&](uint32_t a) { return std::binary_search(before.starts.begin(), before.starts.end(), a); };
      if (!isStart(p->rva)) Refuse(*p, "RVA " + Hex(p->rva) + " is not the start of an instruction of " + fn->name);
      if (end > before.end || (end != before.end && !isStart(end)))
        Refuse(*p, "the bytes end inside an instruction of " + fn->name);
      whole.insert(fn);
    } else {
      // Checked against the whole function where the mutant was made: here the bytes it
      // replaces and its own must decode alike, whatever a test changed elsewhere.
      Decoding was = Decode(handle, p->was.data(), p->was.size(), p->rva);
      Decoding now = Decode(handle, p->bytes.data(), p->bytes.size(), p->rva);
      if (was.end != end) Refuse(*p, "the bytes it replaces are no whole instructions");
      if (!(was == now)) Refuse(*p, "the bytes change the instruction lengths of " + where);
    }
    std::copy(p->bytes.begin(), p->bytes.end(), mutated.begin() + (ptrdiff_t)offset);
  }
  for (const SymbolMap::Function *fn : whole) {
    size_t fnOffset = 0;
    FileOffset(image, fn->rva, fn->size, fnOffset);
    Decoding before = Decode(handle, image.file.data() + fnOffset, fn->size, fn->rva);
    Decoding after = Decode(handle, mutated.data() + fnOffset, fn->size, fn->rva);
    if (!(before == after)) {
      const Patch *p = nullptr;
      for (const Patch *q : mine)
        if (q->rva >= fn->rva && q->rva < fn->rva + fn->size) p = q;
      Refuse(*p, "the bytes change the instruction lengths of " + fn->name);
    }
  }
  image.file = std::move(mutated);
}

void ApplyPatchesFromEnvironment(const std::string &path, host::PeImage &image) {
  const char *text = std::getenv(kVariable);
  if (!text || !*text) return;
  ApplyPatches(ParsePatches(text), path, image, false);
}

}  // namespace emu
