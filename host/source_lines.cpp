#include "host/source_lines.h"

#include <algorithm>
#include <set>

#include "host/dwarf.h"
#include "host/hex.h"

namespace host {

using namespace host::dwarf;

std::string NormalPath(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  bool absolute = !path.empty() && path[0] == '/';
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

namespace {

// How deep a chain of abstract origins and specifications may go before it is
// taken for a loop: a producer writes one or two links.
constexpr int kMaxNameLinks = 8;
// Deeper nesting of entries than any producer writes: damage.
constexpr size_t kMaxDepth = 1024;

class Reader {
 public:
  Reader(const std::map<std::string, Bytes> &sections, uint64_t base, uint32_t size)
      : sections_(sections), base_(base), size_(size) {}

  void Run(std::vector<SourceLines::LineRange> &lines, std::vector<std::string> &files,
           std::vector<SourceLines::Scope> &scopes) {
    const Bytes *info = Section(".debug_info");
    if (!info) return;
    const Bytes *abbrev = Section(".debug_abbrev");
    if (!abbrev) throw FormatError(".debug_info: no .debug_abbrev section", ".debug_abbrev");
    Cursor c(*info, kInfo);
    while (!c.AtEnd()) Unit(c, *abbrev, lines, files, scopes);
    // Names last: an abstract origin may lie further on, or in another unit.
    for (size_t i = 0; i < scopes.size(); i++) {
      scopes[i].function = NameOf(scopeDies_[i]);
      if (const Die *d = Declared(scopeDies_[i]))
        scopes[i].declared = true, scopes[i].declFile = d->declFile, scopes[i].declLine = d->declLine;
    }
    std::sort(lines.begin(), lines.end(), [](auto &a, auto &b) { return a.rva < b.rva; });
  }

 private:
  struct Die {
    std::string name;
    uint64_t link = 0;  // DW_AT_abstract_origin or DW_AT_specification, as a .debug_info offset; 0: none
    bool declared = false;
    uint32_t declFile = 0, declLine = 0;  // declFile an index into files
  };

  const Bytes *Section(const std::string &name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
  }

  // An address of the DWARF as an RVA of the image, if it lies in the image.
  bool Rva(uint64_t address, uint32_t &rva) const {
    if (address < base_ || address - base_ >= size_) return false;
    rva = uint32_t(address - base_);
    return true;
  }
  // The same for an end address, which may be the image's end.
  bool EndRva(uint64_t address, uint32_t &rva) const {
    if (address <= base_ || address - base_ > size_) return false;
    rva = uint32_t(address - base_);
    return true;
  }

  std::string Str(const Cursor &c, const Value &v) {
    if (v.form == DW_FORM_string) return v.text;
    if (v.form != DW_FORM_strp) c.Fail("name of form " + Hex(v.form), v.at);
    const Bytes *str = Section(".debug_str");
    if (!str) throw FormatError(".debug_info: names in a missing .debug_str", ".debug_str");
    Cursor s(*str, kStr);
    s.Seek(v.number, "string");
    return s.String();
  }

  void Unit(Cursor &c, const Bytes &abbrev, std::vector<SourceLines::LineRange> &lines,
            std::vector<std::string> &files, std::vector<SourceLines::Scope> &scopes) {
    UnitHeader unit = ReadUnitHeader(c);
    AbbrevTable abbrevs = ReadAbbrevTable(abbrev, unit.abbrevOffset);
    Cursor u(c.data(), kInfo, unit.dies, unit.end);
    std::vector<int> stack;  // the enclosing scope of each open entry, -1: none
    uint64_t unitBase = 0;
    std::string compDir;
    bool first = true;
    std::vector<uint32_t> fileMap;  // this unit's file numbers -> files
    while (!u.AtEnd()) {
      size_t dieAt = u.pos;
      uint64_t code = u.Uleb();
      if (code == 0) {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      auto a = abbrevs.find(code);
      if (a == abbrevs.end()) u.Fail("abbreviation " + std::to_string(code) + " not in its table", dieAt);
      Die die;
      uint64_t low = 0, high = 0, rangesAt = 0, callFile = 0, callLine = 0, stmtList = 0, declFile = 0;
      bool hasLow = false, highIsLength = false, hasHigh = false, hasRanges = false, hasStmt = false;
      for (auto [name, form] : a->second.attributes) {
        Value v = ReadValue(u, form, unit.addressSize);
        switch (name) {
          case DW_AT_name: die.name = Str(u, v); break;
          case DW_AT_comp_dir: if (first) compDir = Str(u, v); break;
          case DW_AT_low_pc: low = v.number, hasLow = v.form == DW_FORM_addr; break;
          case DW_AT_high_pc: high = v.number, hasHigh = true, highIsLength = v.form != DW_FORM_addr; break;
          case DW_AT_ranges: rangesAt = v.number, hasRanges = v.form == DW_FORM_sec_offset; break;
          case DW_AT_call_file: callFile = v.number; break;
          case DW_AT_decl_file: declFile = v.number; break;
          case DW_AT_decl_line: die.declLine = uint32_t(v.number), die.declared = true; break;
          case DW_AT_call_line: callLine = v.number; break;
          case DW_AT_stmt_list: stmtList = v.number, hasStmt = v.form == DW_FORM_sec_offset; break;
          case DW_AT_abstract_origin: case DW_AT_specification:
            switch (v.form) {
              case DW_FORM_ref1: case DW_FORM_ref2: case DW_FORM_ref4: case DW_FORM_ref8: case DW_FORM_ref_udata:
                die.link = unit.start + v.number;
                break;
              case DW_FORM_ref_addr: die.link = v.number; break;
              default: u.Fail("reference of form " + Hex(v.form), v.at);
            }
            break;
        }
      }
      if (first) {
        if (a->second.tag != DW_TAG_compile_unit) u.Fail("unit that does not start with its compile unit entry", dieAt);
        unitBase = hasLow ? low : 0;
        if (hasStmt) fileMap = LineTable(stmtList, compDir, lines, files);
      }
      die.declared = die.declared && declFile != 0;  // file 0: none given
      if (die.declared) {
        if (declFile > fileMap.size())
          u.Fail("declaration in file " + std::to_string(declFile) + " of " + std::to_string(fileMap.size()), dieAt);
        die.declFile = fileMap[declFile - 1];
      }
      if (die.name.size() || die.link || die.declared) dies_[dieAt] = die;

      int enclosing = stack.empty() ? -1 : stack.back();
      int self = enclosing;
      uint64_t tag = a->second.tag;
      if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
        SourceLines::Scope scope;
        uint32_t lo, hi;
        if (hasLow && hasHigh) {
          uint64_t end = highIsLength ? low + high : high;
          if (Rva(low, lo) && EndRva(end, hi) && hi > lo) scope.ranges.push_back({lo, hi});
        }
        if (hasRanges) Ranges(rangesAt, unitBase, unit.addressSize, scope.ranges);
        if (!scope.ranges.empty()) {
          scope.inlined = tag == DW_TAG_inlined_subroutine;
          scope.parent = scope.inlined ? enclosing : -1;
          scope.depth = scope.parent < 0 ? 0 : scopes[size_t(scope.parent)].depth + 1;
          if (scope.inlined && scope.parent < 0) u.Fail("inlined call outside any function", dieAt);
          if (scope.inlined) {
            if (callFile == 0 || callFile > fileMap.size()) u.Fail("inlined call from file " + std::to_string(callFile), dieAt);
            scope.callFile = fileMap[callFile - 1];
            scope.callLine = uint32_t(callLine);
          }
          self = int(scopes.size());
          scopes.push_back(std::move(scope));
          scopeDies_.push_back(dieAt);
        }
      }
      if (a->second.children) {
        if (stack.size() >= kMaxDepth) u.Fail("entries nested deeper than " + std::to_string(kMaxDepth), dieAt);
        stack.push_back(self);
      }
      first = false;
    }
  }

  void Ranges(uint64_t offset, uint64_t base, unsigned addressSize, std::vector<std::pair<uint32_t, uint32_t>> &out) {
    const Bytes *ranges = Section(".debug_ranges");
    if (!ranges) throw FormatError(".debug_info: ranges in a missing .debug_ranges", ".debug_ranges");
    Cursor c(*ranges, kRanges);
    c.Seek(offset, "range list");
    uint64_t ones = addressSize == 8 ? ~uint64_t(0) : 0xffffffffull;
    while (true) {
      uint64_t begin = c.Fixed(addressSize), end = c.Fixed(addressSize);
      if (begin == 0 && end == 0) return;
      if (begin == ones) {
        base = end;
        continue;
      }
      uint32_t lo, hi;
      if (Rva((base + begin) & ones, lo) && EndRva((base + end) & ones, hi) && hi > lo) out.push_back({lo, hi});
    }
  }

  // The line table at `offset`: its rows as ranges, its files among `files`.
  // Returns the table's file numbers (from 1) as indexes into `files`.
  std::vector<uint32_t> LineTable(uint64_t offset, const std::string &compDir,
                                  std::vector<SourceLines::LineRange> &lines, std::vector<std::string> &files) {
    auto done = tables_.find(offset);
    if (done != tables_.end()) return done->second;
    const Bytes *data = Section(".debug_line");
    if (!data) throw FormatError(".debug_info: a line table in a missing .debug_line", ".debug_line");
    Cursor c(*data, kLine);
    c.Seek(offset, "line table");
    const LineHeader header = ReadLineHeader(c);
    const size_t unitEnd = header.end, program = header.program;
    const uint8_t minLength = header.minLength, lineRange = header.lineRange, opcodeBase = header.opcodeBase;
    const int8_t lineBase = header.lineBase;
    const std::vector<uint8_t> &lengths = header.lengths;
    Cursor h(*data, kLine, c.pos, program);
    std::vector<std::string> dirs;
    while (true) {
      std::string d = h.String();
      if (d.empty()) break;
      dirs.push_back(d);
    }
    std::vector<uint32_t> numbers;
    auto addFile = [&](Cursor &r, const std::string &name, uint64_t dir) {
      std::string path = name;
      if (name.empty() || name[0] != '/') {
        if (dir > dirs.size()) r.Fail("file in directory " + std::to_string(dir) + " of " + std::to_string(dirs.size()));
        std::string d = dir == 0 ? compDir : dirs[dir - 1];
        if (dir != 0 && !d.empty() && d[0] != '/' && !compDir.empty()) d = compDir + "/" + d;
        path = d.empty() ? name : d + "/" + name;
      }
      path = NormalPath(path);
      auto [it, added] = fileIndex_.emplace(path, uint32_t(files.size()));
      if (added) files.push_back(path);
      numbers.push_back(it->second);
    };
    while (true) {
      std::string name = h.String();
      if (name.empty()) break;
      uint64_t dir = h.Uleb();
      h.Uleb();  // modification time
      h.Uleb();  // length
      addFile(h, name, dir);
    }

    Cursor p(*data, kLine, program, unitEnd);
    struct Row {
      uint64_t address;
      uint64_t file, line;
    };
    std::vector<Row> sequence;
    uint64_t address = 0, file = 1, line = 1;
    auto row = [&]() { sequence.push_back({address, file, line}); };
    auto endSequence = [&](size_t at) {
      for (size_t i = 0; i < sequence.size(); i++) {
        uint64_t from = sequence[i].address, to = i + 1 < sequence.size() ? sequence[i + 1].address : address;
        if (to < from) p.Fail("line table rows out of address order", at);
        uint32_t lo, hi;
        if (to == from || !Rva(from, lo) || !EndRva(to, hi)) continue;
        if (sequence[i].file == 0 || sequence[i].file > numbers.size())
          p.Fail("row of file " + std::to_string(sequence[i].file) + " of " + std::to_string(numbers.size()), at);
        if (sequence[i].line > 0xffffffffull) p.Fail("row of line " + std::to_string(sequence[i].line), at);
        lines.push_back({lo, hi, numbers[sequence[i].file - 1], uint32_t(sequence[i].line)});
      }
      sequence.clear();
      address = 0, file = 1, line = 1;
    };
    while (!p.AtEnd()) {
      size_t at = p.pos;
      uint8_t op = p.U8();
      if (op >= opcodeBase) {  // special opcode: advance address and line, then a row
        uint8_t adjusted = op - opcodeBase;
        address += uint64_t(adjusted / lineRange) * minLength;
        line += int64_t(lineBase) + adjusted % lineRange;
        row();
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t length = p.Uleb();
          if (length == 0) p.Fail("extended opcode of length 0", at);
          size_t next = p.pos;
          p.Skip(length);
          Cursor e(*data, kLine, next, p.pos);
          uint8_t sub = e.U8();
          if (sub == 1) {
            row();
            endSequence(at);
          } else if (sub == 2) {
            if (length - 1 != 4 && length - 1 != 8) p.Fail("set_address of " + std::to_string(length - 1) + " bytes", at);
            address = e.Fixed(unsigned(length - 1));
          } else if (sub == 3) {
            std::string name = e.String();
            uint64_t dir = e.Uleb();
            addFile(e, name, dir);
          }
          break;
        }
        case 1: row(); break;
        case 2: address += p.Uleb() * minLength; break;
        case 3: line += uint64_t(p.Sleb()); break;
        case 4: file = p.Uleb(); break;
        case 8: address += uint64_t((255 - opcodeBase) / lineRange) * minLength; break;
        case 9: address += p.U16(); break;
        default:
          for (unsigned i = 0; i < lengths[op]; i++) p.Uleb();
      }
    }
    if (!sequence.empty()) p.Fail("line table ends inside a sequence", unitEnd);
    return tables_[offset] = numbers;
  }

  // The entry along the links that says where the function is declared.
  const Die *Declared(uint64_t die) const {
    for (int hops = 0; hops < kMaxNameLinks; hops++) {
      auto it = dies_.find(die);
      if (it == dies_.end()) return nullptr;
      if (it->second.declared) return &it->second;
      die = it->second.link;
    }
    return nullptr;
  }

  std::string NameOf(uint64_t die) const {
    for (int hops = 0; hops < kMaxNameLinks; hops++) {
      auto it = dies_.find(die);
      if (it == dies_.end()) return "";
      if (!it->second.name.empty()) return it->second.name;
      die = it->second.link;
    }
    return "";
  }

  static inline const std::string kInfo = ".debug_info", kStr = ".debug_str", kLine = ".debug_line",
                                  kRanges = ".debug_ranges";
  const std::map<std::string, Bytes> &sections_;
  uint64_t base_;
  uint32_t size_;
  std::map<uint64_t, Die> dies_;              // by .debug_info offset
  std::vector<uint64_t> scopeDies_;           // each scope's entry
  std::map<uint64_t, std::vector<uint32_t>> tables_;  // line tables read, by offset
  std::map<std::string, uint32_t> fileIndex_;          // into files
};

}  // namespace

SourceLines SourceLines::Parse(const std::map<std::string, Bytes> &sections, uint64_t imageBase,
                               uint32_t imageSize) {
  SourceLines s;
  Reader(sections, imageBase, imageSize).Run(s.lines_, s.files_, s.scopes_);
  return s;
}

SourceLines SourceLines::Read(const PeImage &twin) {
  std::map<std::string, Bytes> sections;
  for (const PeSection &s : twin.sections)
    if (s.name.rfind(".debug_", 0) == 0) {
      auto data = twin.file.begin() + s.rawOffset;
      sections[s.name] = Bytes(data, data + s.LoadedSize());
    }
  return Parse(sections, twin.imageBase, twin.sizeOfImage);
}

const SourceLines::LineRange *SourceLines::LineAt(uint32_t rva) const {
  auto it = std::upper_bound(lines_.begin(), lines_.end(), rva, [](uint32_t x, const LineRange &r) { return x < r.rva; });
  if (it == lines_.begin()) return nullptr;
  --it;
  return rva < it->end ? &*it : nullptr;
}

const SourceLines::Scope *SourceLines::FunctionAt(uint32_t rva) const {
  for (const Scope &s : scopes_)
    if (s.parent < 0 && std::any_of(s.ranges.begin(), s.ranges.end(),
                                    [&](auto &r) { return rva >= r.first && rva < r.second; }))
      return &s;
  return nullptr;
}

std::vector<SourceFrame> SourceLines::FramesAt(uint32_t rva) const {
  std::vector<SourceFrame> frames;
  const LineRange *line = LineAt(rva);
  if (!line) return frames;
  // The innermost scope holding the address: the one with the most scopes around it.
  int innermost = -1;
  size_t depth = 0;
  for (size_t i = 0; i < scopes_.size(); i++) {
    bool holds = std::any_of(scopes_[i].ranges.begin(), scopes_[i].ranges.end(),
                             [&](auto &r) { return rva >= r.first && rva < r.second; });
    if (!holds) continue;
    if (innermost < 0 || scopes_[i].depth > depth) innermost = int(i), depth = scopes_[i].depth;
  }
  SourceFrame frame{innermost >= 0 ? scopes_[innermost].function : "", files_[line->file], line->line};
  frames.push_back(frame);
  for (int s = innermost; s >= 0 && scopes_[s].inlined; s = scopes_[s].parent) {
    const Scope &inl = scopes_[s];
    frames.push_back({scopes_[inl.parent].function, files_[inl.callFile], inl.callLine});
  }
  return frames;
}

}  // namespace host
