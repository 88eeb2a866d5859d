#include "sim/emu/guest_image.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/linker_map.h"
#include "sim/emu/mutant.h"

namespace emu {

namespace {

// "unsigned int __cdecl GetBoardValue(unsigned int, ...)" -> "GetBoardValue".
std::string PlainName(std::string s) {
  if (auto paren = s.find('('); paren != std::string::npos) s = s.substr(0, paren);
  if (auto cc = s.rfind("__cdecl "); cc != std::string::npos) s = s.substr(cc + 8);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

SymbolMap SymbolMap::Parse(const std::string &text) {
  SymbolMap map;
  using Kind = host::MapLine::Kind;
  uint64_t sectionEnd = 0;
  // The input section the next symbols belong to.
  std::string inputKind;
  uint64_t inputStart = 0;
  uint32_t inputSize = 0;
  for (const host::MapLine &line : host::ParseLinkerMap(text, host::MapMode::Lenient)) {
    if (line.address > UINT32_MAX) continue;  // no RVA of a 32-bit image
    if (line.kind == Kind::OutputSection) {
      sectionEnd = line.address + line.size;
      map.sections_.push_back({line.name, uint32_t(line.address), line.size});
      continue;
    }
    if (line.kind == Kind::InputSection) {
      if (auto open = line.name.rfind(":("); open != std::string::npos) {  // "file.obj:(.text)"
        inputKind = line.name.substr(open + 2, line.name.find(')', open) - open - 2);
        inputStart = line.address;
        inputSize = line.size;
      }
      continue;
    }
    if (line.align != 0) continue;
    uint32_t rva = uint32_t(line.address);
    // "struct X const gName" -> "gName"
    std::string plain = PlainName(line.name);
    if (inputKind.rfind(".text", 0) == 0 && rva == inputStart && inputSize) {
      if (!map.functions_.empty() && map.functions_.back().rva == rva)
        map.functions_.back().name += " = " + plain;
      else
        map.functions_.push_back({rva, inputSize, plain});
    }
    // "void *gHobList" -> "gHobList": a pointer's star sits on its name.
    std::string bare = plain.substr(plain.rfind(' ') + 1);
    bare.erase(0, bare.find_first_not_of("*&"));
    map.named_.emplace_back(bare, rva);
    if (line.section != ".text") continue;
    map.symbols_.push_back({rva, uint32_t(std::min<uint64_t>(sectionEnd, UINT32_MAX)), plain});
  }
  std::sort(map.functions_.begin(), map.functions_.end(),
            [](const Function &a, const Function &b) { return a.rva < b.rva; });
  std::sort(map.symbols_.begin(), map.symbols_.end(),
            [](const Symbol &a, const Symbol &b) { return a.rva < b.rva; });
  for (size_t i = 0; i + 1 < map.symbols_.size(); i++)
    map.symbols_[i].end = std::min(map.symbols_[i].end, map.symbols_[i + 1].rva);
  return map;
}

SymbolMap SymbolMap::FromFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

std::string SymbolMap::Describe(uint32_t rva) const {
  for (auto &s : symbols_)
    if (rva >= s.rva && rva < s.end) return s.name + "+" + Hex(rva - s.rva);
  return {};
}

uint32_t SymbolMap::Rva(const std::string &name) const {
  for (auto &[n, rva] : named_)
    if (n == name) return rva;
  return 0;
}

bool GuestImage::InCode(uint64_t address) const {
  if (!Contains(address)) return false;
  const host::PeSection *s = pe.SectionAt((uint32_t)(address - base));
  return s && s->Executable();
}

std::string GuestImage::Where(uint64_t address) const {
  uint32_t rva = (uint32_t)(address - base);
  std::string fn = symbols.Describe(rva);
  return name + "+" + Hex(rva) + (fn.empty() ? "" : " (" + fn + ")");
}

host::PeImage ReadImage(const std::string &path, uint16_t machine) {
  // A module image is a few KiB; the cap keeps a device or a huge file from being read whole.
  constexpr std::uintmax_t MAX_FILE = 16u << 20;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw LoadError(path + ": cannot open the image (no regular file)");
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > MAX_FILE) throw LoadError(path + ": cannot open the image (size unknown or above 16 MiB)");
  std::ifstream probe(path, std::ios::binary);
  if (!probe) throw LoadError(path + ": cannot open the image");
  host::Bytes bytes(size_t(size) + 1);
  probe.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()));
  bytes.resize(size_t(probe.gcount()));
  if (bytes.size() > size) throw LoadError(path + ": grew while being read");
  host::PeImage img;
  try {
    img = host::ParsePe(std::move(bytes));
  } catch (const std::exception &e) {
    throw LoadError(path + ": " + e.what());
  }
  if (img.machine != machine)
    throw LoadError(path + ": machine type " + Hex(img.machine) + ", this slot runs " +
                    (machine == host::MACHINE_I386 ? "IA32 (0x14C)" : "X64 (0x8664)") + " images");
  if (img.sizeOfImage == 0 || img.sizeOfImage > 16u * 1024 * 1024)
    throw LoadError(path + ": SizeOfImage " + Hex(img.sizeOfImage) + " is out of range");
  if (img.entryPoint == 0 || img.entryPoint >= img.sizeOfImage)
    throw LoadError(path + ": entry point " + Hex(img.entryPoint) + " lies outside the image");
  const host::PeSection *code = img.SectionAt(img.entryPoint);
  if (!code || !code->Executable())
    throw LoadError(path + ": entry point " + Hex(img.entryPoint) + " is not in an executable section");
  for (auto &s : img.sections)
    if ((uint64_t)s.virtualAddress + std::max(s.virtualSize, s.rawSize) > img.sizeOfImage ||
        (uint64_t)s.rawOffset + s.LoadedSize() > img.file.size())
      throw LoadError(path + ": section " + s.name + " reaches past the end of the " +
                      ((uint64_t)s.rawOffset + s.LoadedSize() > img.file.size() ? "file" : "image"));
  ApplyPatchesFromEnvironment(path, img);
  return img;
}

std::string MapPathFor(const std::string &imagePath) {
  auto dot = imagePath.rfind('.');
  auto slash = imagePath.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return imagePath + ".map";
  return imagePath.substr(0, dot) + ".map";
}

}  // namespace emu
