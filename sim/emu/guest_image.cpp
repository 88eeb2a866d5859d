/*
 * Reads emulated PE images and answers which function and source line an address in them belongs
 * to. ReadImage comes first, since MapFor and LinesFor both take the parsed image: the one finds,
 * parses and checks the linker map beside it, the other reads the line tables of its debug twin. A
 * missing map or twin only leaves names or lines out, while one that does not match the image is
 * an error. OriginOf then joins the two sources for an address. The only state shared between
 * loads is the cache of twins in LinesFor, guarded by a mutex.
 */
#include "sim/emu/guest_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host/debug_twin.h"
#include "host/file_io.h"
#include "host/format_error.h"
#include "host/linker_map.h"
#include "sim/emu/sites.h"

namespace emu {

namespace {

// "unsigned int __cdecl GetBoardValue(unsigned int, ...)" -> "GetBoardValue".
std::string PlainName(std::string s) {
  // The parameter list goes first, so that a "__cdecl " inside it, as in a function pointer
  // parameter, is not taken for the function's own.
  if (auto paren = s.find('('); paren != std::string::npos) s = s.substr(0, paren);
  if (auto cc = s.rfind("__cdecl "); cc != std::string::npos) s = s.substr(cc + 8);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// One pass over the map's lines: section lines set the state that the symbol lines after them are
// read against, so the order of the lines matters until the sorts at the end.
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
        // For "file.obj:(.text)" the ":(" is at 8 and the ")" at 15, so 5 characters from position
        // 10 are taken: ".text".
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
    // A function's size is taken from its input section, so only a symbol at the very start of a
    // non-empty one counts as a function; kinds such as ".text$mn" pass the prefix test too. Two
    // names at one start become a single entry "A = B", since CheckMap would refuse two entries as
    // overlapping.
    if (inputKind.rfind(".text", 0) == 0 && rva == inputStart && inputSize) {
      if (!map.functions_.empty() && map.functions_.back().rva == rva)
        map.functions_.back().name += " = " + plain;
      else
        map.functions_.push_back({rva, inputSize, plain});
    }
    // "void *gHobList" -> "gHobList": a pointer's star sits on its name.
    std::string bare = plain.substr(plain.rfind(' ') + 1);
    // In "void *gHobList" the last space is at 4, so `bare` begins as "*gHobList" and loses its
    // star here. A name without a space arrives whole, because npos + 1 wraps to 0.
    bare.erase(0, bare.find_first_not_of("*&"));
    map.named_.emplace_back(bare, rva);
    // Data symbols stop here: Rva finds them by name, but FunctionAt must not report them as code.
    if (line.section != ".text") continue;
    // The end is provisional, the end of the output section, until the loop after the sort cuts it
    // down to the next symbol.
    map.symbols_.push_back({rva, uint32_t(std::min<uint64_t>(sectionEnd, UINT32_MAX)), plain});
  }
  std::sort(map.functions_.begin(), map.functions_.end(),
            [](const Function &a, const Function &b) { return a.rva < b.rva; });
  std::sort(map.symbols_.begin(), map.symbols_.end(),
            [](const Symbol &a, const Symbol &b) { return a.rva < b.rva; });
  // With symbols at 0x1000 and 0x1040 in a section ending at 0x3000, the first ends at 0x1040 and
  // the last keeps 0x3000. Of several symbols at one RVA all but the last get an empty extent,
  // which keeps the extents from overlapping. Writing the bound as i + 1 avoids a wrap when there
  // are no symbols.
  for (size_t i = 0; i + 1 < map.symbols_.size(); i++)
    map.symbols_[i].end = std::min(map.symbols_[i].end, map.symbols_[i + 1].rva);
  return map;
}

std::optional<sim::Origin::Function> SymbolMap::FunctionAt(uint32_t rva) const {
  // The extents are sorted and do not overlap: the one that may hold the RVA
  // is the last that starts at or before it.
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                [](uint32_t r, const Symbol &s) { return r < s.rva; });
  if (after == symbols_.begin()) return std::nullopt;
  const Symbol &s = *std::prev(after);
  // An RVA behind the end of the section belongs to no function, even though a symbol starts
  // before it.
  if (rva >= s.end) return std::nullopt;
  return sim::Origin::Function{s.name, rva - s.rva};
}

std::string SymbolMap::Describe(uint32_t rva) const {
  auto fn = FunctionAt(rva);
  return fn ? fn->name + "+" + Hex(fn->offset) : std::string();
}

// The first match in the map's own order wins when a name occurs twice; 0 stands for a name that
// is not there.
uint32_t SymbolMap::Rva(const std::string &name) const {
  for (auto &[n, rva] : named_)
    if (n == name) return rva;
  return 0;
}

bool GuestImage::InCode(uint64_t address) const {
  // This test has to come before the subtraction: cut to 32 bits, the difference for an address
  // outside the image could look like a valid RVA.
  if (!Contains(address)) return false;
  const host::PeSection *s = pe.SectionAt((uint32_t)(address - base));
  return s && s->Executable();
}

// The address must lie inside the image, because the bytes at host + rva are examined without a
// further check. Without line tables only the image, offset and function are filled in.
sim::Origin GuestImage::OriginOf(uint64_t address) const {
  uint32_t rva = (uint32_t)(address - base);
  sim::Origin o;
  o.image = name, o.offset = rva, o.function = symbols.FunctionAt(rva);
  if (!lines) return o;
  o.source = SourceOf(lines->FramesAt(rva));
  // A return address lies behind its call, whose last byte has the call's line.
  bool site = SiteAt(host + rva, mappedSize - rva, pe.machine == host::MACHINE_X64) != Site::None;
  // At a site the address is that of the instruction itself, so its own line serves. Otherwise it
  // is treated as a return address: for RVA 0x1005 the line of 0x1004 is looked up. RVA 0 has no
  // byte before it, and rva - 1 would wrap.
  o.callSource = site || rva == 0 ? o.source : SourceOf(lines->FramesAt(rva - 1));
  return o;
}

std::optional<sim::Origin::Source> GuestImage::DefinitionOf(uint64_t address) const {
  if (!lines || !Contains(address)) return std::nullopt;
  const host::SourceLines::Scope *f = lines->FunctionAt(uint32_t(address - base));
  if (!f || !f->declared || !f->declLine) return std::nullopt;
  return sim::Origin::Source{lines->Files()[f->declFile], f->declLine, ""};
}

// The frames run from the innermost inlined function to the outermost one, which is last and is
// reported with no function name. For example hal/io.h:12, gpio.c:20 and main.c:80 give gpio.c:20
// with that frame's function.
std::optional<sim::Origin::Source> SourceOf(const std::vector<host::SourceFrame> &frames) {
  if (frames.empty()) return std::nullopt;
  // The seam's accessors (hal/) are one access each: their call is the line
  // that says which. Line 0 is no line; the call of the code that has one
  // is the nearest that says where.
  // An inlined function whose instruction the line tables still give its
  // call's line has not begun its own code: the line is its caller's.
  for (size_t i = 0; i < frames.size(); i++) {
    const host::SourceFrame &f = frames[i];
    bool last = i + 1 == frames.size();
    if (f.line == 0 || (f.file.rfind("hal/", 0) == 0 && !last)) continue;
    if (!last && f.file == frames[i + 1].file && f.line == frames[i + 1].line) continue;
    return sim::Origin::Source{f.file, f.line, last ? "" : f.function};
  }
  const host::SourceFrame &outer = frames.back();
  return sim::Origin::Source{outer.file, outer.line ? std::optional<uint32_t>(outer.line) : std::nullopt, ""};
}

std::shared_ptr<const host::SourceLines> LinesFor(const host::PeImage &image, const std::string &imagePath) {
  std::string twinPath = host::DebugTwinPath(imagePath);
  std::error_code ec;
  auto status = std::filesystem::status(twinPath, ec);
  if (ec || !std::filesystem::exists(status)) return nullptr;
  // A boot loads each image afresh, and a sweep boots thousands of times: a
  // twin is read once per process while its size and time stay, and checked
  // against the image at every load.
  struct Read {
    uintmax_t size = 0;
    std::filesystem::file_time_type time;
    host::PeImage twin;
    std::shared_ptr<const host::SourceLines> lines;
  };
  // The lock is held through reading and parsing, so that two threads loading the same image do
  // not both read its twin.
  static std::mutex guard;
  static std::map<std::string, Read> cache;
  std::lock_guard<std::mutex> lock(guard);
  try {
    uintmax_t size = std::filesystem::file_size(twinPath, ec);
    auto time = std::filesystem::last_write_time(twinPath, ec);
    auto it = cache.find(twinPath);
    if (ec || it == cache.end() || it->second.size != size || it->second.time != time) {
      Read r{size, time, host::ParsePe(host::ReadInput(twinPath, host::MAX_PE_FILE_BYTES)), nullptr};
      // Another image's twin is refused before its DWARF is read.
      host::CheckDebugTwin(image, r.twin);
      r.lines = std::make_shared<const host::SourceLines>(host::SourceLines::Read(r.twin));
      // Stored only after the check and the DWARF reading have succeeded, so a twin that fails
      // leaves no entry behind. Replacing an outdated entry does not disturb images loaded
      // earlier: they share ownership of their lines.
      it = cache.insert_or_assign(twinPath, std::move(r)).first;
    }
    host::CheckDebugTwin(image, it->second.twin);
    return it->second.lines;
  } catch (const host::FormatError &e) {
    throw host::FormatError(std::string(e.message), e.field, e.offset, twinPath);
  } catch (const host::InputError &e) {
    throw host::FormatError(e.what(), "debug twin", std::nullopt, twinPath);
  }
}

// Every failure handled here becomes a LoadError that starts with the path. The checks build on
// each other: the entry point is compared with a size already known to be in range, and its
// section is looked up only after that.
host::PeImage ReadImage(const std::string &path, uint16_t machine) {
  host::Bytes bytes;
  try {
    bytes = host::ReadInput(path, host::MAX_PE_FILE_BYTES);
  } catch (const host::InputError &e) {
    using Reason = host::InputError::Reason;
    switch (e.reason) {
      case Reason::CannotOpen: throw LoadError(path + ": cannot open the image: " + std::strerror(e.error));
      case Reason::NotRegular: throw LoadError(path + ": cannot open the image: it is " + e.kind + ", not a regular file");
      case Reason::CannotRead: throw LoadError(path + ": cannot read the image: " + std::strerror(e.error));
      // These two leave the switch for the general message below it, which carries the reader's
      // own reason.
      case Reason::TooLarge:
      case Reason::Grew: break;
    }
    throw LoadError(path + ": cannot open the image: " + e.why);
  }
  host::PeImage img;
  try {
    img = host::ParsePe(std::move(bytes));
  } catch (const std::exception &e) {
    throw LoadError(path + ": " + e.what());
  }
  if (img.machine != machine)
    throw LoadError(path + ": machine type " + Hex(img.machine) + ", this slot runs " +
                    (machine == host::MACHINE_I386 ? "IA32 (0x14C)" : "X64 (0x8664)") + " images");
  // The limit itself is allowed: 0x1000000 passes and 0x1000001 is refused.
  if (img.sizeOfImage == 0 || img.sizeOfImage > 16u * 1024 * 1024)
    throw LoadError(path + ": SizeOfImage " + Hex(img.sizeOfImage) + " is out of range");
  if (img.entryPoint == 0 || img.entryPoint >= img.sizeOfImage)
    throw LoadError(path + ": entry point " + Hex(img.entryPoint) + " lies outside the image");
  const host::PeSection *code = img.SectionAt(img.entryPoint);
  if (!code || !code->Executable())
    throw LoadError(path + ": entry point " + Hex(img.entryPoint) + " is not in an executable section");
  // The sums are made in 64 bits, because in 32 bits an address of 0xFFFFF000 plus a size of
  // 0x2000 would wrap to 0x1000 and pass. When both the file and the image are overrun, the
  // message names the file.
  for (auto &s : img.sections)
    if ((uint64_t)s.virtualAddress + std::max(s.virtualSize, s.rawSize) > img.sizeOfImage ||
        (uint64_t)s.rawOffset + s.LoadedSize() > img.file.size())
      throw LoadError(path + ": section " + s.name + " reaches past the end of the " +
                      ((uint64_t)s.rawOffset + s.LoadedSize() > img.file.size() ? "file" : "image"));
  return img;
}

namespace {

std::string SectionName(const std::string &name) { return name.empty() ? "(unnamed)" : name; }

}  // namespace

// Proves that the map describes this very image and throws at the first difference. Sections are
// compared in both directions, then each function must lie in executable code, and one of them
// must start at the entry point.
void CheckMap(const SymbolMap &map, const host::PeImage &image, const std::string &mapPath,
              const std::string &imagePath) {
  const std::string mismatch = "does not match " + imagePath + " (not this image's map): ";
  auto refuse = [&](const std::string &field, const std::string &what) {
    throw host::FormatError(mismatch + what, field, std::nullopt, mapPath);
  };
  if (map.Sections().empty() || map.Functions().empty())
    throw host::FormatError("not a linker map of an image (no sections or no functions)", "map", std::nullopt,
                            mapPath);
  for (auto &s : image.sections) {
    auto m = std::find_if(map.Sections().begin(), map.Sections().end(),
                          [&](const SymbolMap::Section &ms) { return ms.name == s.name; });
    const std::string field = "section " + SectionName(s.name);
    // `refuse` always throws, so `m` is valid from here on.
    if (m == map.Sections().end()) refuse(field, field + " of the image is not in the map");
    if (m->rva != s.virtualAddress || m->size != s.virtualSize)
      refuse(field, field + " at " + Hex(m->rva) + " size " + Hex(m->size) + " in the map, at " +
                        Hex(s.virtualAddress) + " size " + Hex(s.virtualSize) + " in the image");
  }
  // An empty section in the map may be absent from the image.
  for (auto &m : map.Sections())
    if (m.size && std::none_of(image.sections.begin(), image.sections.end(),
                               [&](const host::PeSection &s) { return s.name == m.name; }))
      refuse("section " + m.name, "section " + m.name + " of the map is not in the image");
  uint32_t previousEnd = 0;
  bool entryStarts = false;
  for (auto &f : map.Functions()) {
    const host::PeSection *s = image.SectionAt(f.rva);
    if (!s || !s->Executable() || (uint64_t)f.rva + f.size > (uint64_t)s->virtualAddress + s->LoadedSize())
      refuse("function " + f.name, "function " + f.name + " at " + Hex(f.rva) + " size " + Hex(f.size) +
                                       " lies outside the image's code");
    // This relies on Parse having sorted the functions by RVA. After one at 0x1000 of size 0x40,
    // the next may start at 0x1040 but not at 0x1030.
    if (f.rva < previousEnd)
      refuse("function " + f.name,
             "function " + f.name + " at " + Hex(f.rva) + " overlaps the one before it");
    previousEnd = f.rva + f.size;
    entryStarts |= f.rva == image.entryPoint;
  }
  if (!entryStarts) refuse("entry point", "the entry point " + Hex(image.entryPoint) + " is no function's start");
}

SymbolMap MapFor(const host::PeImage &image, const std::string &imagePath) {
  const std::string mapPath = MapPathFor(imagePath);
  std::vector<uint8_t> bytes;
  try {
    bytes = host::ReadInput(mapPath, host::MAX_MAP_BYTES);
  } catch (const host::InputError &e) {
    // Only a map that does not exist counts as none, and the empty SymbolMap makes lookups find
    // nothing. One that exists but cannot be read is an error, so that names do not vanish
    // silently.
    if (e.reason == host::InputError::Reason::CannotOpen && e.error == ENOENT) return {};
    throw host::FormatError("cannot read the linker map: " + e.why, "map", std::nullopt, mapPath);
  }
  SymbolMap map = SymbolMap::Parse(std::string(bytes.begin(), bytes.end()));
  CheckMap(map, image, mapPath, imagePath);
  return map;
}

std::string MapPathFor(const std::string &imagePath) {
  auto dot = imagePath.rfind('.');
  auto slash = imagePath.rfind('/');
  // A dot before the last slash belongs to a directory: "out.d/Board" becomes "out.d/Board.map",
  // while "out/Board.efi" becomes "out/Board.map".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return imagePath + ".map";
  return imagePath.substr(0, dot) + ".map";
}

}  // namespace emu
